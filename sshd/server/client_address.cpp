// Who the client of a connection is: its peer, or behind a balancer the PROXY header's source.
#include <algorithm>

#include "shared/util/net.hpp"
#include "sshd/proxyproto/reader.hpp"
#include "sshd/server/server.hpp"

namespace taskoro::sshd::server {

std::optional<std::string> Server::clientAddress(int fd, Clock::time_point deadline) {
  // Read once: a health check's reset between two reads would leave the address without its IP.
  const auto peerAddr = util::PeerOf(fd);
  const std::string peer = peerAddr ? util::AddressText(peerAddr->ss, peerAddr->len) : "";
  if (!ProxyProtocolFrom) return peer;
  if (!peerAddr) {
    // Reset before it was looked at, as balancers end their health checks.
    Logger->Debugf("Closed a connection whose peer was already gone");
    return std::nullopt;
  }
  // Only a listed balancer may name the client; anyone else reaching this port goes around
  // the balancers and is refused whatever it sends.
  const auto peerIP = util::IPOf(*peerAddr);
  const bool listed = peerIP && std::ranges::any_of(*ProxyProtocolFrom, [&](const auto& net) {
                        return net.Contains(*peerIP);
                      });
  if (!listed) {
    Logger->Infof("Refused connection from {}: not a balancer of --proxy-protocol-from", peer);
    return std::nullopt;
  }
  auto header = proxyproto::ReadHeader(fd, deadline);
  if (!header && proxyproto::IsPeerGone(header.error())) {
    Logger->Debugf("Closed a connection of balancer {}: {}", peer, header.error().what());
    return std::nullopt;
  }
  if (!header) {
    Logger->Infof("Refused connection from balancer {}: {}", peer, header.error().what());
    return std::nullopt;
  }
  if (header->command == proxyproto::Header::Command::Local) {
    Logger->Debugf("Closed a connection of balancer {} that named no client", peer);
    return std::nullopt;
  }
  return header->source;
}

}  // namespace taskoro::sshd::server
