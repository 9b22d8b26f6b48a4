/*
 * Every address of either family is stored in 16 bytes, IPv4 in the IPv4-mapped form. ParseCIDR
 * builds a 16-byte mask, shifting an IPv4 prefix by 96 bits, and clears the host bits. Contains
 * refuses to match across families and, for IPv4, compares only the last four bytes.
 */
#include "shared/util/ip_net.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace taskoro::util {
namespace {

// These are the first twelve bytes of an IPv4-mapped IPv6 address.
constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const IPBytes& ip) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin());
}

bool isIPv4Literal(const std::string& text) {
  unsigned char v4[4];
  return inet_pton(AF_INET, text.c_str(), v4) == 1;
}

std::optional<int> parsePrefixLength(std::string_view text) {
  int bits = 0;
  // Only digits are accepted, so signs and spaces are rejected, and a number too large for int
  // fails in from_chars.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return bits;
}

}  // namespace

std::optional<IPBytes> ParseIP(const std::string& text) {
  IPBytes ip{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin());
    std::copy(std::begin(v4), std::end(v4), ip.begin() + 12);
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool IPNet::Contains(const IPBytes& address) const {
  const bool v4 = isMapped(ip);
  // A network of one family never contains an address of the other.
  if (v4 != isMapped(address)) return false;
  for (std::size_t i = v4 ? 12 : 0; i < ip.size(); ++i) {
    if ((ip[i] & mask[i]) != (address[i] & mask[i])) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string address = text.substr(0, slash);
  const auto bits = parsePrefixLength(std::string_view(text).substr(slash + 1));
  if (!bits) return std::nullopt;
  const bool v4 = isIPv4Literal(address);
  const auto ip = ParseIP(address);
  if (!ip || *bits > (v4 ? 32 : 128)) return std::nullopt;

  IPNet net{*ip, {}};
  int ones = v4 ? 96 + *bits : *bits;
  for (auto& byte : net.mask) {
    const int n = std::clamp(ones, 0, 8);
    byte = static_cast<unsigned char>(0xff00 >> n);
    ones -= n;
  }
  // Clearing the host bits makes equal networks compare equal whatever host address was written.
  for (std::size_t i = 0; i < net.ip.size(); ++i) net.ip[i] &= net.mask[i];
  return net;
}

std::optional<IPNet> ParseAddressOrCIDR(const std::string& text) {
  if (text.find('/') != std::string::npos) return ParseCIDR(text);
  // A single address becomes a network of full length: /32 for IPv4, /128 otherwise.
  return ParseCIDR(text + (isIPv4Literal(text) ? "/32" : "/128"));
}

}  // namespace taskoro::util
