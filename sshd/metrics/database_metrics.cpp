/*
 * Records database look-ups per statement and reports the connection pool on demand. The
 * constructor creates one duration series and one error counter per statement, indexed by the
 * Statement enum, so Observed only indexes arrays. The pool figures come from a collector that
 * calls the given function at each scrape.
 */
#include "sshd/metrics/database_metrics.hpp"

#include "sshd/metrics/buckets.hpp"

namespace taskoro::sshd::metrics {
namespace {

using repository::database::Statement;

// Names are matched to Statement by position, so their order must follow the enum.
constexpr std::array<const char*, repository::database::kStatements> kStatementNames{
    "space_by_key",
    "enterprise_space",
    "user_by_fingerprint",
    "remote_addresses",
    "repository_by_name",
    "project_user",
    "other",
};

prometheus::MetricFamily gauge(const char* name, const char* help, std::int64_t value) {
  prometheus::ClientMetric metric;
  metric.gauge.value = static_cast<double>(value);
  return {name, help, prometheus::MetricType::Gauge, {metric}};
}

// The pool's figures, taken when a scrape asks for them.
class poolCollector final : public prometheus::Collectable {
 public:
  explicit poolCollector(DatabaseMetrics::PoolStatsFunc stats) : stats_(std::move(stats)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    // Stats are read once per scrape, so the three figures come from one call.
    const auto s = stats_();
    prometheus::ClientMetric waits;
    waits.counter.value = static_cast<double>(s.WaitCount);
    return {
        gauge("taskoro_sshd_db_connections_open", "Database connections open, in use or idle",
              s.OpenConnections),
        gauge("taskoro_sshd_db_connections_in_use", "Database connections running a statement",
              s.InUse),
        {"taskoro_sshd_db_connection_waits_total",
         "Statements that waited for a free database connection",
         prometheus::MetricType::Counter,
         {waits}},
    };
  }

 private:
  DatabaseMetrics::PoolStatsFunc stats_;
};

}  // namespace

DatabaseMetrics::DatabaseMetrics(RegistryPtr registry, PoolStatsFunc poolStats)
    : registry_(std::move(registry)),
      durations_(std::make_shared<HistogramFamily>(
          "taskoro_sshd_db_query_duration_seconds",
          "Time of a database look-up, waiting for a pooled connection included, by statement",
          kLookupBuckets)) {
  // The histogram family and the pool collector are added as collectables; the error counters are
  // built on the registry's Families.
  registry_->Add(durations_);
  registry_->Add(std::make_shared<poolCollector>(std::move(poolStats)));
  auto& errors = prometheus::BuildCounter()
                     .Name("taskoro_sshd_db_query_errors_total")
                     .Help("Database look-ups that failed, by statement")
                     .Register(registry_->Families());
  for (std::size_t i = 0; i < kStatements; ++i) {
    duration_[i] = &durations_->Add({{"statement", kStatementNames[i]}});
    errors_[i] = &errors.Add({{"statement", kStatementNames[i]}});
  }
}

void DatabaseMetrics::Observed(Statement stmt, std::chrono::nanoseconds took, bool failed) {
  const auto i = static_cast<std::size_t>(stmt);
  // Nanoseconds become seconds: 1,500,000 ns is 0.0015, which falls in the 0.0025 bucket of
  // kLookupBuckets.
  duration_[i]->Observe(std::chrono::duration<double>(took).count());
  // A failed look-up is timed like any other and also counts one error.
  if (failed) errors_[i]->Increment();
}

}  // namespace taskoro::sshd::metrics
