#include "shared/domain/model/model.hpp"

#include <optional>

#include "shared/util/ip_net.hpp"

namespace taskoro::model {
namespace {

using util::IPNet;
using util::ParseIP;

std::optional<IPNet> toIPNet(const RemoteAddress& entry) {
  if (entry.Mask.find('.') != std::string::npos) {
    // A dotted mask is used bit for bit and need not be contiguous.
    const auto ip = ParseIP(entry.IpAddress);
    const auto mask = ParseIP(entry.Mask);
    if (!ip || !mask) return std::nullopt;
    return IPNet{*ip, *mask};
  }
  return util::ParseCIDR(entry.IpAddress + "/" + entry.Mask);
}

}  // namespace

bool RemoteAddress::Contains(const std::string& ipAddress) const {
  const auto client = ParseIP(ipAddress);
  if (!client) return false;
  if (Mask.empty()) {
    const auto self = ParseIP(IpAddress);
    return self && *self == *client;
  }
  const auto net = toIPNet(*this);
  return net && net->Contains(*client);
}

}  // namespace taskoro::model
