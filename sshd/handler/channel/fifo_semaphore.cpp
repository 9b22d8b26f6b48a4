/*
 * Implements a counting semaphore whose waiters are queued by ticket and served from the front,
 * each with an optional deadline that runs on the scheduler. Counts and the queue live in a shared
 * State guarded by its mutex. Every callback runs after the lock is released, and timers hold
 * State only weakly, so a timer that fires after the semaphore is gone does nothing.
 */
#include "sshd/handler/channel/fifo_semaphore.hpp"

namespace taskoro::sshd::handler::channel {

FifoSemaphore::FifoSemaphore(std::int64_t capacity, std::shared_ptr<runtime::Scheduler> scheduler)
    : state_(std::make_shared<State>(capacity)), scheduler_(std::move(scheduler)) {}

std::int64_t FifoSemaphore::Len() const {
  std::lock_guard lock(state_->mu);
  return state_->taken;
}

std::size_t FifoSemaphore::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting.size();
}

void FifoSemaphore::Acquire(std::optional<Clock::time_point> deadline, Granted granted) {
  {
    std::lock_guard lock(state_->mu);
    // A free slot is taken at once only when nobody waits, so a newcomer cannot overtake queued
    // waiters.
    if (state_->waiting.empty() && state_->taken < state_->capacity) {
      ++state_->taken;
    } else {
      const std::uint64_t ticket = state_->nextTicket++;
      auto& waiter = state_->waiting[ticket];
      waiter.granted = std::move(granted);
      // The timer may run before this returns: it finds the waiter under the lock held here.
      if (deadline) {
        waiter.timer = scheduler_->At(
            *deadline, [state = std::weak_ptr(state_), ticket] { timedOut(state, ticket); });
      }
      return;
    }
  }
  granted(true);
}

void FifoSemaphore::Release() {
  Granted next;
  {
    std::lock_guard lock(state_->mu);
    if (state_->waiting.empty()) {
      --state_->taken;
      return;
    }
    // The slot passes straight to the first waiter.
    auto first = state_->waiting.begin();
    next = std::move(first->second.granted);
    scheduler_->Cancel(first->second.timer);
    state_->waiting.erase(first);
  }
  // taken stays unchanged because the released slot passes straight to the waiter. If the
  // scheduler refuses the task, the waiter is granted on this thread.
  if (!scheduler_->Run([next] { next(true); })) next(true);
}

void FifoSemaphore::timedOut(const std::weak_ptr<State>& weak, std::uint64_t ticket) {
  auto state = weak.lock();
  if (!state) return;
  Granted granted;
  {
    std::lock_guard lock(state->mu);
    auto it = state->waiting.find(ticket);
    if (it == state->waiting.end()) return;  // it got its slot meanwhile
    granted = std::move(it->second.granted);
    state->waiting.erase(it);
  }
  granted(false);
}

}  // namespace taskoro::sshd::handler::channel
