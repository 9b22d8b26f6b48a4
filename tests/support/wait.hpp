#pragma once
// The one way tests wait for something that happens on another thread or in another process.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace taskoro::testing {

// Polls `done` until it holds or `timeout` has passed; returns its last answer, on which the
// caller asserts. The polls start at a millisecond apart and slow down to 20 ms, so that a quick
// condition costs no time and a slow one (a log file parsed on each poll) little CPU.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The wait status of our child `pid` once it ended within `timeout` (it is then reaped); nullopt
// while it still runs.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace taskoro::testing
