/*
 * Implements Event and WaitGroup, each with a mutex and a condition variable. State changes under
 * the mutex, and waiters recheck a predicate, so a spurious wakeup never ends a wait early.
 */
#include "sshd/server/sync.hpp"

namespace taskoro::sshd::server {

void Event::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  // Notified after the lock is released, so woken waiters need not block on it.
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool Event::WaitUntil(std::optional<Clock::time_point> deadline) const {
  std::unique_lock lock(mu_);
  if (!deadline) {
    cv_.wait(lock, [this] { return set_; });
    return true;
  }
  // wait_until returns the predicate's final value, so a Set racing the deadline still reports
  // true.
  return cv_.wait_until(lock, *deadline, [this] { return set_; });
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  // Waiters wake only when the count reaches exactly zero; a negative count keeps them waiting.
  if (count_ == 0) cv_.notify_all();
}

int WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool WaitGroup::WaitUntil(std::optional<Clock::time_point> deadline) const {
  std::unique_lock lock(mu_);
  if (!deadline) {
    cv_.wait(lock, [this] { return count_ == 0; });
    return true;
  }
  return cv_.wait_until(lock, *deadline, [this] { return count_ == 0; });
}

}  // namespace taskoro::sshd::server
