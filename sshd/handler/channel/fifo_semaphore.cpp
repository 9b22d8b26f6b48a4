#include "sshd/handler/channel/fifo_semaphore.hpp"

#include <algorithm>

namespace taskoro::sshd::handler::channel {

std::int64_t FifoSemaphore::Len() const {
  std::lock_guard lock(mu_);
  return taken_;
}

std::size_t FifoSemaphore::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

bool FifoSemaphore::Acquire(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = nextTicket_++;
  waiting_.push_back(ticket);
  auto myTurn = [&] { return waiting_.front() == ticket && taken_ < capacity_; };
  const bool got =
      deadline ? cv_.wait_until(lock, *deadline, myTurn) : (cv_.wait(lock, myTurn), true);
  if (got) {
    waiting_.pop_front();
    ++taken_;
  } else {
    waiting_.erase(std::ranges::find(waiting_, ticket));
  }
  // The next waiter may now be first in line, with a slot free.
  cv_.notify_all();
  return got;
}

void FifoSemaphore::Release() {
  {
    std::lock_guard lock(mu_);
    --taken_;
  }
  cv_.notify_all();
}

}  // namespace taskoro::sshd::handler::channel
