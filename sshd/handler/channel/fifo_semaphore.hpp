#pragma once
// A counting semaphore that hands out its slots in the order in which the waiters came, and
// lets a waiter give up at a deadline without taking a slot.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace taskoro::sshd::handler::channel {

class FifoSemaphore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FifoSemaphore(std::int64_t capacity) : capacity_(capacity) {}

  std::int64_t Cap() const { return capacity_; }
  // Slots taken at this moment.
  std::int64_t Len() const;
  // Callers waiting for a slot at this moment.
  std::size_t Waiting() const;

  // Takes a slot, waiting behind earlier waiters; without a deadline it waits as long as it
  // takes. False when the deadline came first. A free slot is taken even when the deadline has
  // already passed.
  bool Acquire(std::optional<Clock::time_point> deadline);
  void Release();

 private:
  const std::int64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t taken_ = 0;
  std::uint64_t nextTicket_ = 0;
  std::deque<std::uint64_t> waiting_;  // tickets in arrival order
};

}  // namespace taskoro::sshd::handler::channel
