#include "sshd/transport/conn_state.hpp"

namespace taskoro::sshd::transport {

void ConnState::WakeLocked() {
  if (pending_) return;  // already marked; the loop will look
  pending_ = true;
  wake_();
}

void ConnState::Post(Command cmd) {
  {
    std::lock_guard lock(mu);
    if (!ended) {
      commands_.push_back(std::move(cmd));
      WakeLocked();
      return;
    }
  }
  cmd(nullptr);
}

std::deque<ConnState::Command> ConnState::EndLocked() {
  ended = true;
  cv.notify_all();
  return std::exchange(commands_, {});
}

}  // namespace taskoro::sshd::transport
