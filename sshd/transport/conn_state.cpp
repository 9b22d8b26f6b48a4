/*
 * Queues loop commands under the mutex until the connection ends.
 */
#include "sshd/transport/conn_state.hpp"

namespace taskoro::sshd::transport {

void ConnState::Post(Command cmd) {
  {
    std::lock_guard lock(mu);
    if (!ended) {
      commands_.push_back(std::move(cmd));
      wake_();
      return;
    }
  }
  // Runs outside the lock, with nullptr because no Session remains.
  cmd(nullptr);
}

std::deque<ConnState::Command> ConnState::EndLocked() {
  ended = true;
  cv.notify_all();
  return std::exchange(commands_, {});
}

}  // namespace taskoro::sshd::transport
