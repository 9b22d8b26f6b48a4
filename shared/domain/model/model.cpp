#include "shared/domain/model/model.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>

namespace taskoro::model {
namespace {

// Addresses are kept in their 16-byte form; IPv4 addresses as IPv4-mapped IPv6.
using Bytes = std::array<unsigned char, 16>;

constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const Bytes& ip) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin());
}

std::optional<Bytes> parseIP(const std::string& text) {
  Bytes ip{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin());
    std::copy(std::begin(v4), std::end(v4), ip.begin() + 12);
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

// A network compares only the last four bytes when its address is an IPv4 one, all sixteen
// otherwise; the mask is always held in sixteen bytes.
struct IPNet {
  Bytes ip;
  Bytes mask;

  bool contains(const Bytes& client) const {
    const bool v4 = isMapped(ip);
    if (v4 != isMapped(client)) return false;
    for (std::size_t i = v4 ? 12 : 0; i < ip.size(); ++i) {
      if ((ip[i] & mask[i]) != (client[i] & mask[i])) return false;
    }
    return true;
  }
};

std::optional<int> parsePrefixLength(std::string_view text) {
  int bits = 0;
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return bits;
}

// "address/prefix": an IPv4 literal with 0..32, or an IPv6 literal with 0..128.
std::optional<IPNet> parseCIDR(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string address = text.substr(0, slash);
  const auto bits = parsePrefixLength(std::string_view(text).substr(slash + 1));
  if (!bits) return std::nullopt;
  unsigned char v4[4];
  const bool isV4Literal = inet_pton(AF_INET, address.c_str(), v4) == 1;
  const auto ip = parseIP(address);
  if (!ip || *bits > (isV4Literal ? 32 : 128)) return std::nullopt;

  IPNet net{*ip, {}};
  int ones = isV4Literal ? 96 + *bits : *bits;
  for (auto& byte : net.mask) {
    const int n = std::clamp(ones, 0, 8);
    byte = static_cast<unsigned char>(0xff00 >> n);
    ones -= n;
  }
  for (std::size_t i = 0; i < net.ip.size(); ++i) net.ip[i] &= net.mask[i];
  return net;
}

std::optional<IPNet> toIPNet(const RemoteAddress& entry) {
  if (entry.Mask.find('.') != std::string::npos) {
    // A dotted mask is used bit for bit and need not be contiguous.
    const auto ip = parseIP(entry.IpAddress);
    const auto mask = parseIP(entry.Mask);
    if (!ip || !mask) return std::nullopt;
    return IPNet{*ip, *mask};
  }
  return parseCIDR(entry.IpAddress + "/" + entry.Mask);
}

}  // namespace

bool RemoteAddress::Contains(const std::string& ipAddress) const {
  const auto client = parseIP(ipAddress);
  if (!client) return false;
  if (Mask.empty()) {
    const auto self = parseIP(IpAddress);
    return self && *self == *client;
  }
  const auto net = toIPNet(*this);
  return net && net->contains(*client);
}

}  // namespace taskoro::model
