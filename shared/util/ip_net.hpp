#pragma once
// IP addresses and networks in one 16-byte form, for address lists of either family.

#include <array>
#include <optional>
#include <string>

namespace taskoro::util {

// An address in its 16-byte form; IPv4 addresses as IPv4-mapped IPv6.
using IPBytes = std::array<unsigned char, 16>;

// An IPv4 or IPv6 literal ("192.0.2.7", "2001:db8::1").
std::optional<IPBytes> ParseIP(const std::string& text);

// A network compares only the last four bytes when its address is an IPv4 one, all sixteen
// otherwise; the mask is always held in sixteen bytes.
struct IPNet {
  IPBytes ip;
  IPBytes mask;

  bool Contains(const IPBytes& address) const;
  bool operator==(const IPNet&) const = default;
};

// "address/prefix": an IPv4 literal with 0..32, or an IPv6 literal with 0..128.
std::optional<IPNet> ParseCIDR(const std::string& text);

// A network as above, or a single address (a network of its full length).
std::optional<IPNet> ParseAddressOrCIDR(const std::string& text);

}  // namespace taskoro::util
