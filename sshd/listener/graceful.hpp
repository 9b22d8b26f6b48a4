#pragma once
// Waiting for a termination signal and the graceful shutdown that follows it.

#include <chrono>
#include <functional>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "shared/util/error.hpp"
#include "shared/util/unique_fd.hpp"
#include "sshd/server/server.hpp"

namespace taskoro::sshd::listener {

// SIGINT and SIGTERM delivered to a queue instead of their default action. The queue is a pipe
// that the signal handler writes to, so it works whichever thread the signal lands on. The
// signals keep being caught after the queue is gone; they are then ignored.
class ShutdownSignals {
 public:
  static util::Result<ShutdownSignals> Notify();
  ShutdownSignals(ShutdownSignals&&) = default;
  ShutdownSignals& operator=(ShutdownSignals&&) = default;
  ~ShutdownSignals();

  // Blocks until one signal has arrived and returns its number.
  int Wait();

 private:
  ShutdownSignals(util::UniqueFd read, util::UniqueFd write)
      : read_(std::move(read)), write_(std::move(write)) {}
  util::UniqueFd read_;
  util::UniqueFd write_;
};

// Runs once a stop's time is up, to end what still runs.
using CutRunning = std::function<void()>;

// Waits for SIGINT or SIGTERM, then shuts `srv` down, waiting at most `timeout` for its
// connections, then runs `cut` (when set) if some are left. Always succeeds.
util::Result<void> graceful(logger::Logger& logger, server::Server& srv,
                            std::chrono::nanoseconds timeout, const CutRunning& cut = {});
// The same, with signals already being queued by `signals`.
util::Result<void> graceful(logger::Logger& logger, server::Server& srv,
                            std::chrono::nanoseconds timeout, ShutdownSignals& signals,
                            const CutRunning& cut = {});

}  // namespace taskoro::sshd::listener
