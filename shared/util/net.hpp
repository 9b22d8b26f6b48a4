#pragma once
// Socket addresses as text.

#include <sys/socket.h>

#include <optional>
#include <string>

#include "shared/util/ip_bytes.hpp"

namespace taskoro::util {

// "192.0.2.7:22", "[2001:db8::1]:22", or a Unix socket's path ("@" when unnamed). An IPv4
// peer of a dual-stack socket reads as its plain IPv4 address, not the IPv4-mapped IPv6 form.
std::string AddressText(const sockaddr_storage& ss, socklen_t len);

struct SocketAddress {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// The peer of `fd`; nullopt when it cannot be read, as once the peer has reset the connection.
std::optional<SocketAddress> PeerOf(int fd);

// The address of the peer of `fd`, or of `fd` itself; "" when it cannot be read.
std::string PeerAddress(int fd);
std::string LocalAddress(int fd);

// The IP address of `addr`; nullopt for an address without one (a Unix socket's).
std::optional<IPBytes> IPOf(const SocketAddress& addr);

}  // namespace taskoro::util
