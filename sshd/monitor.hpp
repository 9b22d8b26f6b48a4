#pragma once
// The monitoring endpoint: runtime statistics and the SSH connection count, over HTTP, for
// callers on the same machine, and the Prometheus metrics for those and the allowed networks.

#include <cstdint>
#include <functional>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "shared/util/error.hpp"
#include "sshd/config/config.hpp"
#include "sshd/metrics/metrics.hpp"

namespace taskoro::sshd {

// Waits until the monitor port is free, then serves "/server-status", "/server-connection" and
// "/metrics" until serving fails; returns that failure. `activeConnSize` reads the server's
// connection count without taking its lock.
util::Result<void> listenAndServeMonitor(logger::Logger& logger,
                                         const config::ApplicationConfig& cfg,
                                         const metrics::Metrics& metrics,
                                         std::function<std::int64_t()> activeConnSize);

}  // namespace taskoro::sshd
