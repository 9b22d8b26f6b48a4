/*
 * Owns a listening stream socket, either bound here by ListenTCP or adopted from an inherited
 * descriptor by FromFd after KindOf has checked it. Accept blocks in poll on the socket together
 * with an eventfd. Close signals that eventfd, waits until every Accept in progress has left, and
 * only then closes the socket. The mutex guards closed_ and the accepting_ count, and the
 * condition variable tells Close when that count reaches zero.
 */
#include "sshd/listener/socket_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "shared/util/defer.hpp"
#include "shared/util/net.hpp"

namespace taskoro::sshd::listener {
namespace {

util::Result<util::UniqueFd> newWakeFd() {
  // Non-blocking and close-on-exec; its counter is never read back, so once Close writes to it, it
  // stays readable for every later poll.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(util::Error::Errno("eventfd", errno));
  return util::UniqueFd(fd);
}

// Binds and listens on one address family; `v6only` is cleared so that "::" also takes IPv4.
util::Result<util::UniqueFd> bindListen(const sockaddr* addr, socklen_t len) {
  util::UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return std::unexpected(util::Error::Errno("socket", errno));
  int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (addr->sa_family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.Get(), addr, len) != 0) return std::unexpected(util::Error::Errno("bind", errno));
  if (::listen(fd.Get(), SOMAXCONN) != 0)
    return std::unexpected(util::Error::Errno("listen", errno));
  return fd;
}

}  // namespace

SocketListener::SocketListener(util::UniqueFd fd, util::UniqueFd wake, Network network)
    : fd_(std::move(fd)), wake_(std::move(wake)), network_(network) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // If getsockname fails, addr_ stays empty and Addr returns an empty string.
  if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    addr_ = util::AddressText(ss, len);
  }
}

// Close returns at once when already closed, so a Close before destruction is not repeated here.
SocketListener::~SocketListener() { (void)Close(); }

util::Result<Network> SocketListener::KindOf(int fd) {
  const auto what = fmt::format("file descriptor {}", fd);
  int value = 0;
  socklen_t len = sizeof value;
  // SO_ACCEPTCONN tells a socket that is listening from one that is only bound or connected.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0) {
    return std::unexpected(util::Error::Errno(what, errno));
  }
  if (value == 0) return std::unexpected(util::Error(what + ": not a listening socket"));
  int type = 0;
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return std::unexpected(util::Error::Errno(what, errno));
  }
  int domain = 0;
  len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    return std::unexpected(util::Error::Errno(what, errno));
  }
  if (type != SOCK_STREAM || (domain != AF_INET && domain != AF_INET6 && domain != AF_UNIX)) {
    return std::unexpected(util::Error(what + ": not a TCP or Unix stream socket"));
  }
  // IPv4 and IPv6 sockets both count as TCP, so both get keep-alive in listenAndServeSSH.
  return domain == AF_UNIX ? Network::Unix : Network::TCP;
}

util::Result<std::unique_ptr<SocketListener>> SocketListener::FromFd(int fd) {
  auto network = KindOf(fd);
  if (!network) return std::unexpected(network.error());
  auto wake = newWakeFd();
  if (!wake) return std::unexpected(wake.error());
  // Accept waits in poll; a non-blocking socket keeps a lost race for a connection from blocking.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(util::Error::Errno(fmt::format("file descriptor {}", fd), errno));
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<SocketListener>(
      new SocketListener(util::UniqueFd(fd), std::move(*wake), *network));
}

util::Result<std::unique_ptr<SocketListener>> SocketListener::ListenTCP(const std::string& host,
                                                                        std::uint16_t port) {
  const auto target = fmt::format("listen tcp {}:{}", host, port);
  util::Result<util::UniqueFd> fd = std::unexpected(util::Error(""));
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (host.empty()) {
    in6.sin6_addr = in6addr_any;
    fd = bindListen(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
    // Hosts without IPv6 fall back to every IPv4 address.
    if (!fd && fd.error().sysErrno() == EAFNOSUPPORT) {
      in.sin_addr.s_addr = htonl(INADDR_ANY);
      fd = bindListen(reinterpret_cast<sockaddr*>(&in), sizeof in);
    }
  } else if (::inet_pton(AF_INET, host.c_str(), &in.sin_addr) == 1) {
    fd = bindListen(reinterpret_cast<sockaddr*>(&in), sizeof in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
    fd = bindListen(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  } else {
    return std::unexpected(util::Error(target + ": not a numeric address"));
  }
  if (!fd) return std::unexpected(util::Error::Wrap(fd.error(), target));
  auto wake = newWakeFd();
  if (!wake) return std::unexpected(wake.error());
  return std::unique_ptr<SocketListener>(
      new SocketListener(std::move(*fd), std::move(*wake), Network::TCP));
}

util::Error SocketListener::acceptError(const std::string& what, int err) const {
  const auto prefix =
      fmt::format("accept {} {}", network_ == Network::TCP ? "tcp" : "unix", Addr());
  // An err of zero means the failure has no errno behind it, as for a closed listener.
  if (err == 0) return util::Error(fmt::format("{}: {}", prefix, what));
  return util::Error::Errno(fmt::format("{}: {}", prefix, what), err);
}

util::Result<util::UniqueFd> SocketListener::Accept() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(acceptError("use of closed network connection", 0));
    // Counted under the same lock as the closed_ check, so Close cannot miss an Accept that has
    // started.
    ++accepting_;
  }
  // The descriptor stays open until every Accept has left, so it is never reused under us.
  util::Defer leave([this] {
    std::lock_guard lock(mu_);
    if (--accepting_ == 0) idle_.notify_all();
  });

  for (;;) {
    pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(acceptError("poll", errno));
    }
    // The wake descriptor is checked before accept, so after Close no connection is taken even if
    // one is queued.
    if (fds[1].revents != 0)
      return std::unexpected(acceptError("use of closed network connection", 0));
    // No peer address is asked for; the connection is close-on-exec but blocking, since accept4
    // gets no SOCK_NONBLOCK.
    int conn = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) return util::UniqueFd(conn);
    // Another accept took the connection first.
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return std::unexpected(acceptError("accept4", errno));
  }
}

util::Result<void> SocketListener::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  std::uint64_t one = 1;
  // The write makes the eventfd readable, which wakes every Accept blocked in poll.
  if (wake_.Valid() && ::write(wake_.Get(), &one, sizeof one) < 0) {
    return std::unexpected(util::Error::Errno("close", errno));
  }
  // wait releases mu_ while it sleeps, so Accepts that are leaving can take it to decrement
  // accepting_.
  idle_.wait(lock, [this] { return accepting_ == 0; });
  // The descriptor is closed only now, so no Accept can poll or accept on a number the system has
  // reused.
  fd_.Reset();
  return {};
}

}  // namespace taskoro::sshd::listener
