#include "sshd/transport/conn_state.hpp"

#include <fmt/format.h>
#include <sys/eventfd.h>

#include <cerrno>

namespace taskoro::sshd::transport {

Result<std::shared_ptr<ConnState>> ConnState::New() {
  util::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.Valid()) {
    const int err = errno;
    return std::unexpected(util::Error::Errno("eventfd", err));
  }
  return std::shared_ptr<ConnState>(new ConnState(std::move(fd)));
}

void ConnState::WakeLocked() {
  if (pending_) return;  // already marked; the connection thread will look
  pending_ = true;
  const std::uint64_t one = 1;
  // A full counter still wakes the poller, so a failed write loses nothing.
  [[maybe_unused]] auto n = ::write(wakeFd_.Get(), &one, sizeof one);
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
