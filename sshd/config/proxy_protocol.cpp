/*
 * Turns the --proxy-protocol switch and the --proxy-protocol-from entries into the list of
 * balancer networks, or into nullopt when the switch is off.
 */
#include "sshd/config/proxy_protocol.hpp"

#include <fmt/format.h>

namespace taskoro::sshd::config {

util::Result<std::optional<std::vector<util::Cidr>>> ProxyProtocolBalancers(
    const ParsedOptions& options) {
  std::vector<util::Cidr> balancers;
  for (const auto& entry : options.ProxyProtocolFrom) {
    if (entry.empty()) continue;  // an empty variable, or a doubled comma
    const auto net = util::Cidr::Parse(entry);
    if (!net) return util::Fail(fmt::format("--proxy-protocol-from: {}", net.error().what()));
    balancers.push_back(*net);
  }
  // The entries are parsed before this check, so a malformed entry returns an error even when the
  // switch is off.
  if (!options.ProxyProtocol) return std::nullopt;
  if (balancers.empty()) {
    return util::Fail(
        "--proxy-protocol needs --proxy-protocol-from (TASKORO_PROXY_PROTOCOL_FROM): the "
        "addresses or networks of the balancers that send the PROXY header");
  }
  return balancers;
}

}  // namespace taskoro::sshd::config
