#pragma once
// The monitoring endpoint: runtime statistics and the SSH connection count, over HTTP, for
// callers on the same machine.

#include <cstdint>
#include <functional>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "shared/util/error.hpp"
#include "sshd/config/config.hpp"

namespace taskoro::sshd {

// Waits until the monitor port is free, then serves "/server-status" and "/server-connection"
// until serving fails; returns that failure. `activeConnSize` reads the server's connection
// count without taking its lock.
util::Result<void> listenAndServeMonitor(logger::Logger& logger,
                                         const config::ApplicationConfig& cfg,
                                         std::function<std::int64_t()> activeConnSize);

}  // namespace taskoro::sshd
