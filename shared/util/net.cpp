/*
 * These functions turn socket addresses into display text or into the 16-byte IP form that ParseIP
 * also uses. PeerOf and LocalAddress read addresses with getpeername or getsockname, and the
 * results go through AddressText or IPOf.
 */
#include "shared/util/net.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace taskoro::util {

std::string AddressText(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  switch (ss.ss_family) {
    case AF_INET: {
      const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
      inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(in.sin_port));
    }
    case AF_INET6: {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
      // The IPv4 peer of a dual-stack socket is shown as plain IPv4.
      if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
        inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(in6.sin6_port));
      }
      inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
      return fmt::format("[{}]:{}", host, ntohs(in6.sin6_port));
    }
    case AF_UNIX: {
      const auto& un = reinterpret_cast<const sockaddr_un&>(ss);
      // The path length comes from len minus the header, and a len that is too short gives 0. A
      // path that is empty or starts with a NUL byte therefore reads as "@".
      const std::size_t pathLen =
          len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      const std::string path(un.sun_path, strnlen(un.sun_path, pathLen));
      return path.empty() ? "@" : path;
    }
    default:
      return "";
  }
}

std::optional<SocketAddress> PeerOf(int fd) {
  SocketAddress addr;
  // len must hold the buffer size on the way in; getpeername replaces it with the real length.
  addr.len = sizeof addr.ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr.ss), &addr.len) != 0) return std::nullopt;
  return addr;
}

std::string PeerAddress(int fd) {
  const auto peer = PeerOf(fd);
  return peer ? AddressText(peer->ss, peer->len) : "";
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? AddressText(ss, len) : "";
}

std::optional<IPBytes> IPOf(const SocketAddress& addr) {
  const sockaddr_storage& ss = addr.ss;
  IPBytes ip{};
  switch (ss.ss_family) {
    case AF_INET: {
      // IPv4-mapped, as ParseIP gives it.
      ip[10] = ip[11] = 0xff;
      std::memcpy(&ip[12], &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, 4);
      return ip;
    }
    case AF_INET6:
      // An IPv6 address is copied as it is, and an IPv4-mapped one is then already in the form
      // ParseIP gives.
      std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, 16);
      return ip;
    // Unix sockets and other families have no IP address.
    default:
      return std::nullopt;
  }
}

}  // namespace taskoro::util
