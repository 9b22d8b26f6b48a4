/*
 * WaitUntil polls a condition against a steady-clock deadline, doubling its pause up to 20 ms.
 * WaitForExit builds a non-blocking waitpid poll on top of it.
 */
#include "tests/support/wait.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <thread>

namespace taskoro::testing {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds pause{1};
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    // The pauses run 1, 2, 4, 8 and 16 ms, then 20 ms each.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> exit;
  WaitUntil(
      [&] {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs, so only a reaped child stores a
        // status.
        if (::waitpid(pid, &status, WNOHANG) == pid) exit = status;
        return exit.has_value();
      },
      timeout);
  return exit;
}

}  // namespace taskoro::testing
