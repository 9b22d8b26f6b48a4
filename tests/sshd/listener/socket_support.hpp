#pragma once
// Sockets for the listener tests: listening sockets as a supervisor would hand them over, and
// client connections to them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "shared/util/unique_fd.hpp"

namespace taskoro::testing {

using util::UniqueFd;

// A TCP socket listening on 127.0.0.1 at a port of the system's choice.
inline UniqueFd ListeningTCP() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return {};
  if (::listen(fd.Get(), 16) != 0) return {};
  return fd;
}

inline std::uint16_t PortOf(int fd) {
  sockaddr_in in{};
  socklen_t len = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  return ntohs(in.sin_port);
}

// A port that was free a moment ago.
inline std::uint16_t FreePort() { return PortOf(ListeningTCP().Get()); }

// A Unix domain socket listening at `path`.
inline UniqueFd ListeningUnix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  path.copy(un.sun_path, sizeof un.sun_path - 1);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) return {};
  if (::listen(fd.Get(), 16) != 0) return {};
  return fd;
}

// Connects to 127.0.0.1:`port`; an invalid descriptor and errno on failure.
inline UniqueFd ConnectTCP(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return {};
  return fd;
}

inline UniqueFd ConnectUnix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  path.copy(un.sun_path, sizeof un.sun_path - 1);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) return {};
  return fd;
}

// Sets or clears SERVER_STARTER_PORT for the lifetime of the object.
class StarterPort {
 public:
  explicit StarterPort(const char* value) {
    if (value != nullptr) {
      ::setenv("SERVER_STARTER_PORT", value, 1);
    } else {
      ::unsetenv("SERVER_STARTER_PORT");
    }
  }
  explicit StarterPort(const std::string& value) : StarterPort(value.c_str()) {}
  ~StarterPort() { ::unsetenv("SERVER_STARTER_PORT"); }
};

}  // namespace taskoro::testing
