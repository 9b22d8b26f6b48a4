#pragma once
// Small synchronisation pieces of the server: a single-use signal and a wait group.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace taskoro::sshd::server {

using Clock = std::chrono::steady_clock;

// A signal that is set once and never reset; waiters wake when it is set.
class Event {
 public:
  void Set();
  bool IsSet() const;
  // Waits until the signal is set or `deadline` has passed (no deadline waits for ever).
  // Returns whether the signal is set.
  bool WaitUntil(std::optional<Clock::time_point> deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// A counter whose holders can wait for zero.
class WaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  // Waits until the counter is zero or `deadline` has passed; returns whether it is zero.
  bool WaitUntil(std::optional<Clock::time_point> deadline) const;
  void Wait() const { WaitUntil(std::nullopt); }
  int Count() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace taskoro::sshd::server
