#include "sshd/transport/disconnect.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace taskoro::sshd::transport {
namespace {

constexpr auto kLingerTime = std::chrono::seconds(1);

}  // namespace

util::UniqueFd Disconnect(ssh_session s, const char* text) {
  const int fd = ssh_get_fd(s);
  // libssh writes only once a poll saw the socket writable, and ssh_disconnect closes the
  // socket right after queueing its packet: let libssh see the socket writable first (each
  // ssh_message_get runs one poll without waiting), or the packet is lost. A peer that does
  // not read gets no more than its socket buffer takes.
  for (int i = 0; i < 3 && (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0; ++i) {
    MessagePtr ignored(ssh_message_get(s));
  }
  MessagePtr ignored(ssh_message_get(s));
  util::UniqueFd keep(::dup(fd));
  // libssh sends its own reason code (11, by application) with this text.
  ssh_session_set_disconnect_message(s, text);
  ssh_disconnect(s);
  if (keep.Valid()) ::shutdown(keep.Get(), SHUT_WR);
  return keep;
}

void Linger(runtime::EventLoop& loop, util::UniqueFd fd) {
  if (!fd.Valid()) return;
  struct Lingering {
    util::UniqueFd fd;
    runtime::EventLoop::Id watch = 0;
    runtime::EventLoop::Id timer = 0;
  };
  auto l = std::make_shared<Lingering>();
  l->fd = std::move(fd);
  auto& ev = loop;
  const auto done = [&ev, l] {
    ev.Unwatch(l->watch);
    ev.Cancel(l->timer);
    l->fd.Reset();
  };
  l->watch = loop.Watch(l->fd.Get(), EPOLLIN, [l, done](std::uint32_t) {
    char sink[4096];
    const auto n = ::read(l->fd.Get(), sink, sizeof sink);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) done();
  });
  if (l->watch == 0) return;  // closes at once
  l->timer = loop.At(runtime::Clock::now() + kLingerTime, done);
}

}  // namespace taskoro::sshd::transport
