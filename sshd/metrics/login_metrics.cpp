/*
 * Registers the login-duration histogram as a collectable of our own, and a results counter family
 * with one child per LoginResult made up front, so Decided only indexes an array and observes.
 */
#include "sshd/metrics/login_metrics.hpp"

#include "sshd/metrics/buckets.hpp"

namespace taskoro::sshd::metrics {

LoginMetrics::LoginMetrics(RegistryPtr registry)
    : registry_(std::move(registry)),
      durations_(std::make_shared<HistogramFamily>(
          "taskoro_sshd_login_duration_seconds",
          "Time to decide a public-key login, database look-ups included", kLookupBuckets)),
      duration_(durations_->Add({})) {
  // The histogram reaches scrapes only through the registry's list of collectables.
  registry_->Add(durations_);
  auto& results = prometheus::BuildCounter()
                      .Name("taskoro_sshd_logins_total")
                      .Help("Public-key login decisions, one per offered key, by result")
                      .Register(registry_->Families());
  // The order must follow the LoginResult enumerators, because Decided indexes results_ by the
  // enum's underlying value; for example, DatabaseError is 5 and lands on "database_error".
  const std::array<const char*, 6> names{"ok",          "unknown_space", "address_not_allowed",
                                         "unknown_key", "not_permitted", "database_error"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    results_[i] = &results.Add({{"result", names[i]}});
  }
}

void LoginMetrics::Decided(LoginResult result, std::chrono::nanoseconds took) {
  results_[static_cast<std::size_t>(result)]->Increment();
  // duration<double> converts to seconds; for example, 1'500'000 ns observes 0.0015.
  duration_.Observe(std::chrono::duration<double>(took).count());
}

}  // namespace taskoro::sshd::metrics
