#pragma once
// The monitoring endpoint: runtime statistics and the SSH connection count, over HTTP, for
// callers on the same machine, and the Prometheus metrics for those and the allowed networks.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/config/config.hpp"
#include "sshd/metrics/metrics.hpp"
#include "sshd/monitor/runtime_stats.hpp"

namespace taskoro::sshd::monitor {

// The requests of the endpoint are served by this many threads: scrapes and status calls are
// few and quick, and the endpoint must not cost a thread per core.
inline constexpr int kMonitorWorkers = 2;

// Owns the endpoint and its threads: one that waits until the monitor port is free and then
// accepts, and kMonitorWorkers that answer.
class Monitor {
 public:
  // Starts waiting for the port, then serves "/server-status", "/server-connection" and
  // "/metrics" until Stop. `activeConnSize` reads the server's connection count without taking
  // its lock.
  Monitor(std::shared_ptr<logger::Logger> logger,
          std::shared_ptr<const config::ApplicationConfig> cfg,
          std::shared_ptr<const metrics::Metrics> metrics,
          std::function<std::int64_t()> activeConnSize);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  ~Monitor();

  // Ends the wait for the port or the serving and joins every thread of the endpoint: the port
  // is closed, requests under way are answered first.
  void Stop();

 private:
  class Http;

  void addRoutes();
  void run();

  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<const config::ApplicationConfig> cfg_;
  std::shared_ptr<const metrics::Metrics> metrics_;
  std::function<std::int64_t()> activeConnSize_;
  RuntimeStats stats_;
  std::unique_ptr<Http> http_;

  std::mutex mu_;
  std::condition_variable stopRequested_;
  bool stopping_ = false;  // under mu_, like the bind of the port
  // Last: it starts once everything it uses is in place.
  std::thread thread_;
};

}  // namespace taskoro::sshd::monitor
