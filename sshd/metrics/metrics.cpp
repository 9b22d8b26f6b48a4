/*
 * Builds every metrics group on the one shared registry and serializes all of it for a scrape.
 */
#include "sshd/metrics/metrics.hpp"

#include <prometheus/text_serializer.h>

#include "sshd/metrics/process_collector.hpp"

namespace taskoro::sshd::metrics {

// registry_ is declared first and has a default initialiser, so it exists before each group is
// built on it.
Metrics::Metrics(DatabaseMetrics::PoolStatsFunc poolStats)
    : connections_(std::make_shared<ConnectionMetrics>(registry_)),
      logins_(std::make_shared<LoginMetrics>(registry_)),
      git_(std::make_shared<GitMetrics>(registry_)),
      limiter_(std::make_shared<LimiterMetrics>(registry_)),
      database_(std::make_shared<DatabaseMetrics>(registry_, std::move(poolStats))) {
  // Process figures are read from /proc only when a scrape collects.
  registry_->Add(std::make_shared<ProcessCollector>());
}

std::string Metrics::Scrape() const {
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace taskoro::sshd::metrics
