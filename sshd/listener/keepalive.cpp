/*
 * Wraps another listener so each connection it accepts gets TCP no-delay and keep-alive probing
 * before it is handed back. Accept forwards to the wrapped listener, applies enableKeepAlive to
 * the new descriptor, and returns the connection even when that fails; Close and Addr pass
 * straight through.
 */
#include "sshd/listener/keepalive.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace taskoro::sshd::listener {
namespace {

constexpr int keepAliveSeconds = 15;

util::Result<void> setOption(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return {};
  // errno is copied first, since formatting the message could overwrite it.
  int err = errno;
  return std::unexpected(util::Error::Errno(fmt::format("setsockopt {}", what), err));
}

}  // namespace

util::Result<void> enableKeepAlive(int fd) {
  // No delay is a property of every connection the service takes; its failure is not reported.
  (void)setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
  // Options are set in order and the first failure is returned, leaving the later ones unset.
  if (auto r = setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !r) return r;
  if (auto r = setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveSeconds, "TCP_KEEPIDLE"); !r) {
    return r;
  }
  return setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveSeconds, "TCP_KEEPINTVL");
}

util::Result<util::UniqueFd> tcpKeepAliveListener::Accept() {
  auto conn = listener_->Accept();
  if (!conn) return conn;
  if (auto enabled = enableKeepAlive(conn->Get()); !enabled) {
    logger_->Errorf("could not enable tcp keepalive: {}", enabled.error().what());
  }
  return conn;
}

}  // namespace taskoro::sshd::listener
