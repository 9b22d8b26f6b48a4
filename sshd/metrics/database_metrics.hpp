#pragma once
// Database look-ups by statement (durations, errors) and the connection pool's figures.

#include <prometheus/counter.h>

#include <array>
#include <functional>
#include <memory>

#include "shared/infrastructure/repository/database/pool.hpp"
#include "shared/infrastructure/repository/database/query_observer.hpp"
#include "sshd/metrics/atomic_histogram.hpp"
#include "sshd/metrics/registry.hpp"

namespace taskoro::sshd::metrics {

class DatabaseMetrics final : public repository::database::QueryObserver {
 public:
  using PoolStatsFunc = std::function<repository::database::PoolStats()>;

  // The pool's figures are read from `poolStats` at each scrape.
  DatabaseMetrics(RegistryPtr registry, PoolStatsFunc poolStats);

  void Observed(repository::database::Statement stmt, std::chrono::nanoseconds took,
                bool failed) override;

 private:
  static constexpr std::size_t kStatements = repository::database::kStatements;

  RegistryPtr registry_;
  std::shared_ptr<HistogramFamily> durations_;
  std::array<AtomicHistogram*, kStatements> duration_;
  std::array<prometheus::Counter*, kStatements> errors_;
};

}  // namespace taskoro::sshd::metrics
