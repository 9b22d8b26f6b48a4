/*
 * Opens loopback TCP and Unix stream sockets for tests and probes ports on 127.0.0.1. Small
 * helpers build the address and wrap bind and connect. Each public function creates a
 * close-on-exec socket owned by a UniqueFd and returns an empty UniqueFd when bind, listen or
 * connect fails.
 */
#include "tests/support/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <random>

namespace taskoro::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sizeof sun_path - 1 bytes are copied, so the zeroed struct keeps a terminating NUL.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return addr;
}

template <class Address>
bool bindTo(int fd, const Address& addr) {
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

template <class Address>
bool connectTo(int fd, const Address& addr) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

UniqueFd ListeningTCP(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A socket that fails to bind or listen is closed as fd goes out of scope.
  if (!bindTo(fd.Get(), loopback(port)) || ::listen(fd.Get(), 128) != 0) return {};
  return fd;
}

UniqueFd ListeningUnix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!bindTo(fd.Get(), unixAddress(path)) || ::listen(fd.Get(), 128) != 0) return {};
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // If getsockname fails, the zero-initialised address yields port 0.
  return ntohs(addr.sin_port);
}

int GuessFreePort() {
  // Below the kernel's range of ephemeral ports (32768 and up here): a number from there could
  // become the local port of one of the many client connections the tests make before the code
  // under test binds it. Remembering the last one keeps two calls in one test apart.
  static std::atomic<int> last{0};
  thread_local std::mt19937 engine(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (;;) {
    const int port = pick(engine);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A successful bind shows that nobody holds the port right now, and the socket closes at the
    // end of the iteration. exchange records the port and makes a draw equal to the previous one
    // retry: if two calls both draw 25000, the second draws again.
    if (bindTo(fd.Get(), loopback(port)) && port != last.exchange(port)) return port;
  }
}

UniqueFd ConnectTCP(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connectTo(fd.Get(), loopback(port))) return {};
  return fd;
}

UniqueFd ConnectUnix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connectTo(fd.Get(), unixAddress(path))) return {};
  return fd;
}

// The temporary descriptor closes at once, so the probe leaves only a short connection behind.
bool PortAccepts(int port) { return ConnectTCP(static_cast<std::uint16_t>(port)).Valid(); }

bool PortListened(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // EADDRINUSE means some socket already holds the port. A successful bind means the port was
  // free, and the probe socket is then closed again.
  return !bindTo(fd.Get(), loopback(port)) && errno == EADDRINUSE;
}

}  // namespace taskoro::testing
