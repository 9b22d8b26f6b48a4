#pragma once
// Counts of public-key login decisions by result, and how long each took.

#include <prometheus/counter.h>

#include <array>
#include <chrono>
#include <memory>

#include "sshd/metrics/atomic_histogram.hpp"
#include "sshd/metrics/registry.hpp"

namespace taskoro::sshd::metrics {

enum class LoginResult {
  Ok,
  UnknownSpace,
  AddressNotAllowed,
  UnknownKey,
  NotPermitted,  // any other refusal
  DatabaseError,
};

class LoginMetrics {
 public:
  // Counts into `registry`; a default one is read by nobody (tests, defaults).
  explicit LoginMetrics(RegistryPtr registry = std::make_shared<Registry>());

  // One offered key decided.
  void Decided(LoginResult result, std::chrono::nanoseconds took);

 private:
  RegistryPtr registry_;
  std::shared_ptr<HistogramFamily> durations_;
  AtomicHistogram& duration_;
  std::array<prometheus::Counter*, 6> results_;
};

}  // namespace taskoro::sshd::metrics
