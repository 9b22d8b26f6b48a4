/*
 * Holds each address in 128-bit IPv6 form, with IPv4 in its IPv4-mapped form, so one
 * mask-and-compare loop serves both families. Parse and FromAddressAndMask turn a prefix length
 * into a mask, shifting it by 96 bits for IPv4 literals, and keep the address under that mask.
 * Contains first refuses matches across families, then compares the bytes under the mask. String
 * turns the mask back into a prefix length by counting its bits.
 */
#include "shared/util/cidr.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <numeric>

namespace taskoro::util {
namespace {

constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kMappedBits = 96;

bool isMapped(const IPBytes& ip) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin());
}

// An IPv4 literal's prefix length counts from bit 96 of its mapped form.
bool isIPv4Literal(std::string_view text) { return text.find(':') == std::string_view::npos; }

// Decimal digits only; `strict` also refuses leading zeros.
std::optional<int> parsePrefix(std::string_view text, int max, bool strict) {
  // In strict mode "0" passes but "08" does not. Parse refuses "/08", while FromAddressAndMask
  // reads the mask "08" as 8.
  if (text.empty() || (strict && text.size() > 1 && text.front() == '0')) return std::nullopt;
  // The digit check is needed because from_chars accepts a leading minus, so "-1" would otherwise
  // parse.
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Each byte takes up to 8 of the remaining ones, and 0xff00 >> n leaves the top n bits in the low
// byte. For example, ones = 100 fills twelve bytes with 0xff, byte 12 gets 0xff00 >> 4 = 0x0ff0,
// which truncates to 0xf0, and the rest stay 0.
IPBytes maskOf(int ones) {
  IPBytes mask{};
  for (auto& byte : mask) {
    const int n = std::clamp(ones, 0, 8);
    byte = static_cast<unsigned char>(0xff00 >> n);
    ones -= n;
  }
  return mask;
}

IPBytes masked(IPBytes ip, const IPBytes& mask) {
  for (std::size_t i = 0; i < ip.size(); ++i) ip[i] &= mask[i];
  return ip;
}

}  // namespace

std::optional<IPBytes> ParseIP(std::string_view text) {
  const std::string copy(text);  // inet_pton wants a terminated string
  IPBytes ip{};
  if (inet_pton(AF_INET, copy.c_str(), ip.data() + kMappedPrefix.size()) == 1) {
    std::ranges::copy(kMappedPrefix, ip.begin());
    return ip;
  }
  if (inet_pton(AF_INET6, copy.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

Result<Cidr> Cidr::Parse(std::string_view text) {
  const auto slash = text.find('/');
  const auto address = text.substr(0, slash);
  const auto ip = ParseIP(address);
  if (!ip) return Fail(fmt::format("{:?} is not an IP address or network", text));
  const int offset = isIPv4Literal(address) ? kMappedBits : 0;
  const int max = 128 - offset;
  int prefix = max;
  if (slash != std::string_view::npos) {
    const auto given = parsePrefix(text.substr(slash + 1), max, true);
    if (!given) return Fail(fmt::format("{:?} has no prefix length from 0 to {}", text, max));
    prefix = *given;
  }
  // A mapped network names IPv6 prefix lengths, 96 of which cover the mapping itself.
  if (isMapped(*ip) && offset + prefix < kMappedBits) {
    return Fail(fmt::format("{:?} reaches beyond the IPv4-mapped addresses", text));
  }
  const IPBytes mask = maskOf(offset + prefix);
  const Cidr cidr(masked(*ip, mask), mask);
  if (cidr.ip_ != *ip) {
    return Fail(fmt::format("{:?} has bits set beyond its prefix length (the network is {})", text,
                            cidr.String()));
  }
  return cidr;
}

std::optional<Cidr> Cidr::FromAddressAndMask(std::string_view address, std::string_view mask) {
  const auto ip = ParseIP(address);
  if (!ip) return std::nullopt;
  if (mask.find('.') != std::string_view::npos) {
    // Kept unmasked: the address, not the mask, tells the family of a dotted-mask entry.
    const auto bits = ParseIP(mask);
    if (!bits) return std::nullopt;
    return Cidr(*ip, *bits);
  }
  const int offset = isIPv4Literal(address) ? kMappedBits : 0;
  const int max = 128 - offset;
  // An empty mask means the single address, so the prefix is the full 32 or 128.
  const auto prefix = mask.empty() ? max : parsePrefix(mask, max, false);
  if (!prefix) return std::nullopt;
  const IPBytes bits = maskOf(offset + *prefix);
  return Cidr(masked(*ip, bits), bits);
}

bool Cidr::Contains(const IPBytes& address) const {
  const bool v4 = isMapped(ip_);
  // The family check comes first, so an IPv4 network never holds an IPv6 address, or the other way
  // round.
  if (v4 != isMapped(address)) return false;
  // For IPv4 the mapping bytes are skipped. A dotted mask parsed by ParseIP carries those mapping
  // bytes too, and skipping keeps them out of the comparison.
  for (std::size_t i = v4 ? kMappedPrefix.size() : 0; i < ip_.size(); ++i) {
    if ((ip_[i] & mask_[i]) != (address[i] & mask_[i])) return false;
  }
  return true;
}

bool Cidr::Contains(std::string_view address) const {
  const auto ip = ParseIP(address);
  return ip && Contains(*ip);
}

std::string Cidr::String() const {
  const bool v4 = isMapped(ip_);
  const int ones = std::accumulate(mask_.begin(), mask_.end(), 0, [](int sum, unsigned char byte) {
    return sum + std::popcount(byte);
  });
  char text[INET6_ADDRSTRLEN] = {};
  // For IPv4 only the last four bytes are formatted, giving dotted text rather than the "::ffff:"
  // form.
  inet_ntop(v4 ? AF_INET : AF_INET6, ip_.data() + (v4 ? kMappedPrefix.size() : 0), text,
            sizeof text);
  return fmt::format("{}/{}", text, v4 ? ones - kMappedBits : ones);
}

}  // namespace taskoro::util
