#pragma once
// IP addresses and networks of either family, and whether an address lies in a network.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "shared/util/error.hpp"
#include "shared/util/ip_bytes.hpp"

namespace taskoro::util {

// An IPv4 or IPv6 literal ("192.0.2.7", "2001:db8::1"); nullopt for anything else.
std::optional<IPBytes> ParseIP(std::string_view text);

// A network held as address and mask. An IPv4 network holds only IPv4 addresses and an IPv6
// network only IPv6 ones, so a dual-stack listener's "::ffff:10.1.2.3" lies in 10.0.0.0/8.
class Cidr {
 public:
  // "192.0.2.0/24", "2001:db8::/32", or a bare address for that one address. Strict: an address
  // with bits set beyond the prefix ("10.0.0.1/8"), a prefix with a sign, leading zeros or out of
  // range, and white space are refused. An IPv4-mapped IPv6 network is read as its IPv4 network.
  static Result<Cidr> Parse(std::string_view text);

  // An address with a separate mask, as address lists store them: a prefix length (leading zeros
  // allowed), a dotted mask used bit for bit (it need not be contiguous), or "" for the address
  // alone. Address bits beyond the mask are ignored; nullopt when either part is malformed.
  static std::optional<Cidr> FromAddressAndMask(std::string_view address, std::string_view mask);

  bool Contains(const IPBytes& address) const;
  // The same for a textual address; text that is no address lies in no network.
  bool Contains(std::string_view address) const;

  // The canonical text of a network with a prefix: "192.0.2.0/24", "2001:db8::/32".
  std::string String() const;

  bool operator==(const Cidr&) const = default;

 private:
  Cidr(const IPBytes& ip, const IPBytes& mask) : ip_(ip), mask_(mask) {}

  IPBytes ip_;
  IPBytes mask_;
};

}  // namespace taskoro::util
