#pragma once
// IP networks in CIDR notation, IPv4 or IPv6, and whether an address lies in one.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/util/error.hpp"

namespace taskoro::util {

class Cidr {
 public:
  // "192.0.2.0/24", "2001:db8::/32", or a bare address for that one address. Strict: an address
  // with bits set beyond the prefix ("10.0.0.1/8"), a prefix with a sign, leading zeros or out of
  // range, and white space are refused. An IPv4-mapped IPv6 network is read as its IPv4 network.
  static Result<Cidr> Parse(std::string_view text);

  // Whether the textual address `address` lies in the network; an IPv4-mapped IPv6 address
  // counts as its IPv4 address. Text that is no address lies in no network.
  bool Contains(std::string_view address) const;

  // The canonical text: "192.0.2.0/24", "2001:db8::/32".
  std::string String() const;

  bool operator==(const Cidr&) const = default;

 private:
  Cidr() = default;

  bool v4_ = true;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four
  int prefix_ = 0;
};

}  // namespace taskoro::util
