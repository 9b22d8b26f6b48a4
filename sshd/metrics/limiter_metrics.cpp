/*
 * Builds the limiter's two series, a waiting gauge and a timeout counter, each as a single
 * unlabelled child in the shared registry's prometheus-cpp families.
 */
#include "sshd/metrics/limiter_metrics.hpp"

namespace taskoro::sshd::metrics {

// Members initialise in declaration order, so registry_ is set before the gauge and counter go
// through it.
LimiterMetrics::LimiterMetrics(RegistryPtr registry)
    : registry_(std::move(registry)),
      waiting_(prometheus::BuildGauge()
                   .Name("taskoro_sshd_limiter_waiting")
                   .Help("Git commands waiting for a slot of the access limiter")
                   .Register(registry_->Families())
                   .Add({})),
      timeouts_(prometheus::BuildCounter()
                    .Name("taskoro_sshd_limiter_timeouts_total")
                    .Help("Git commands refused after waiting the limiter's block deadline")
                    .Register(registry_->Families())
                    .Add({})) {}

}  // namespace taskoro::sshd::metrics
