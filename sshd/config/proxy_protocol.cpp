#include "sshd/config/proxy_protocol.hpp"

#include <fmt/format.h>

namespace taskoro::sshd::config {

util::Result<std::optional<std::vector<util::IPNet>>> ProxyProtocolBalancers(
    const ParsedOptions& options) {
  std::vector<util::IPNet> balancers;
  for (const auto& entry : options.ProxyProtocolFrom) {
    if (entry.empty()) continue;  // an empty variable, or a doubled comma
    const auto net = util::ParseAddressOrCIDR(entry);
    if (!net) {
      return util::Fail(fmt::format(
          "--proxy-protocol-from: {:?} is neither an IP address nor a network address/prefix",
          entry));
    }
    if (util::ParseIP(entry.substr(0, entry.find('/'))) != net->ip) {
      return util::Fail(fmt::format(
          "--proxy-protocol-from: {:?} has address bits beyond its prefix length", entry));
    }
    balancers.push_back(*net);
  }
  if (!options.ProxyProtocol) return std::nullopt;
  if (balancers.empty()) {
    return util::Fail(
        "--proxy-protocol needs --proxy-protocol-from (TASKORO_PROXY_PROTOCOL_FROM): the "
        "addresses or networks of the balancers that send the PROXY header");
  }
  return balancers;
}

}  // namespace taskoro::sshd::config
