#pragma once
// The daemon's metrics: one registry that the counting parts share, built once by the module
// and handed to the components that count, and its text for a Prometheus scrape.

#include <memory>
#include <string>

#include "sshd/metrics/connection_metrics.hpp"
#include "sshd/metrics/database_metrics.hpp"
#include "sshd/metrics/git_metrics.hpp"
#include "sshd/metrics/limiter_metrics.hpp"
#include "sshd/metrics/login_metrics.hpp"
#include "sshd/metrics/registry.hpp"

namespace taskoro::sshd::metrics {

class Metrics {
 public:
  // Every family is made here, with all its label sets, so that counting never looks one up.
  explicit Metrics(DatabaseMetrics::PoolStatsFunc poolStats);

  std::shared_ptr<ConnectionMetrics> Connections() const { return connections_; }
  std::shared_ptr<LoginMetrics> Logins() const { return logins_; }
  std::shared_ptr<GitMetrics> GitCommands() const { return git_; }
  std::shared_ptr<LimiterMetrics> Limiter() const { return limiter_; }
  std::shared_ptr<DatabaseMetrics> Database() const { return database_; }

  // Every family in the Prometheus text exposition format (version 0.0.4).
  std::string Scrape() const;

 private:
  RegistryPtr registry_ = std::make_shared<Registry>();
  std::shared_ptr<ConnectionMetrics> connections_;
  std::shared_ptr<LoginMetrics> logins_;
  std::shared_ptr<GitMetrics> git_;
  std::shared_ptr<LimiterMetrics> limiter_;
  std::shared_ptr<DatabaseMetrics> database_;
};

// The content type of a scrape's answer.
inline constexpr char kScrapeContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace taskoro::sshd::metrics
