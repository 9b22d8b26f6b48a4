#pragma once
// A counting semaphore that hands out its slots in the order in which the waiters came, and
// lets a waiter give up at a deadline without taking a slot. Nobody blocks: a waiter is a
// callback in a queue, told when a slot is its own or its deadline has passed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "sshd/runtime/scheduler.hpp"

namespace taskoro::sshd::handler::channel {

class FifoSemaphore {
 public:
  using Clock = std::chrono::steady_clock;
  // Told whether the slot was taken (true) or the deadline came first (false).
  using Granted = std::function<void(bool acquired)>;

  // Deadlines and hand-overs run as jobs of `scheduler`, which must outlive the semaphore's use.
  FifoSemaphore(std::int64_t capacity, std::shared_ptr<runtime::Scheduler> scheduler);

  std::int64_t Cap() const { return state_->capacity; }
  // Slots taken at this moment.
  std::int64_t Len() const;
  // Callers waiting for a slot at this moment.
  std::size_t Waiting() const;

  // Takes a slot behind earlier waiters; without a deadline it waits as long as it takes. A
  // free slot is taken at once, even when the deadline has already passed, and `granted` runs
  // on the calling thread; otherwise it runs later on a worker of the scheduler.
  void Acquire(std::optional<Clock::time_point> deadline, Granted granted);
  // Gives a slot back; the first waiter gets it.
  void Release();

 private:
  struct Waiter {
    Granted granted;
    runtime::EventLoop::Id timer = 0;
  };
  // Shared with the deadline jobs, which may outlive the semaphore.
  struct State {
    explicit State(std::int64_t cap) : capacity(cap) {}
    const std::int64_t capacity;
    mutable std::mutex mu;
    std::int64_t taken = 0;
    std::uint64_t nextTicket = 0;
    std::map<std::uint64_t, Waiter> waiting;  // by ticket: arrival order
  };

  static void timedOut(const std::weak_ptr<State>& state, std::uint64_t ticket);

  std::shared_ptr<State> state_;
  std::shared_ptr<runtime::Scheduler> scheduler_;
};

}  // namespace taskoro::sshd::handler::channel
