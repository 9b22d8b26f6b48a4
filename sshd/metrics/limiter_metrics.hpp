#pragma once
// The access limiter's queue: commands waiting for a slot, and waits that timed out.

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <memory>

#include "sshd/metrics/registry.hpp"

namespace taskoro::sshd::metrics {

class LimiterMetrics {
 public:
  // Counts into `registry`; a default one is read by nobody (tests, defaults).
  explicit LimiterMetrics(RegistryPtr registry = std::make_shared<Registry>());

  // Counts a command as waiting for as long as it lives.
  class Waiting {
   public:
    explicit Waiting(LimiterMetrics& owner) : gauge_(owner.waiting_) { gauge_.Increment(); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() { gauge_.Decrement(); }

   private:
    prometheus::Gauge& gauge_;
  };

  void TimedOut() { timeouts_.Increment(); }

 private:
  RegistryPtr registry_;
  prometheus::Gauge& waiting_;
  prometheus::Counter& timeouts_;
};

}  // namespace taskoro::sshd::metrics
