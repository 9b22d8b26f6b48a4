#include "shared/util/cidr.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

namespace taskoro::util {
namespace {

struct Address {
  bool v4;
  std::array<std::uint8_t, 16> bytes{};
};

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<Address> parseAddress(std::string_view text) {
  const std::string copy(text);  // inet_pton wants a terminated string
  Address a{};
  if (inet_pton(AF_INET, copy.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, copy.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.v4 = false;
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin())) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    a.v4 = true;
  }
  return a;
}

// Whether `a` and `b` agree in their first `bits` bits.
bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                int bits) {
  const auto whole = static_cast<std::size_t>(bits / 8);
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
  return (a[whole] & mask) == (b[whole] & mask);
}

std::optional<int> parsePrefix(std::string_view text, int max) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

Result<Cidr> Cidr::Parse(std::string_view text) {
  const auto slash = text.find('/');
  const auto address = parseAddress(text.substr(0, slash));
  if (!address) return Fail(fmt::format("{:?} is not an IP address or network", text));
  // A mapped network names IPv6 prefix lengths, 96 of which cover the mapping itself.
  const bool mapped = address->v4 && text.find(':') != std::string_view::npos;
  const int max = address->v4 && !mapped ? 32 : 128;
  Cidr cidr;
  cidr.v4_ = address->v4;
  cidr.bytes_ = address->bytes;
  cidr.prefix_ = address->v4 ? 32 : 128;
  if (slash != std::string_view::npos) {
    const auto prefix = parsePrefix(text.substr(slash + 1), max);
    if (!prefix) return Fail(fmt::format("{:?} has no prefix length from 0 to {}", text, max));
    if (mapped && *prefix < 96) {
      return Fail(fmt::format("{:?} reaches beyond the IPv4-mapped addresses", text));
    }
    cidr.prefix_ = mapped ? *prefix - 96 : *prefix;
  }
  std::array<std::uint8_t, 16> network{};
  const int bits = cidr.prefix_;
  std::copy_n(cidr.bytes_.begin(), bits / 8, network.begin());
  if (bits % 8 != 0) {
    network[bits / 8] = cidr.bytes_[bits / 8] & static_cast<std::uint8_t>(0xff << (8 - bits % 8));
  }
  if (network != cidr.bytes_) {
    cidr.bytes_ = network;
    return Fail(fmt::format("{:?} has bits set beyond its prefix length (the network is {})", text,
                            cidr.String()));
  }
  return cidr;
}

bool Cidr::Contains(std::string_view address) const {
  const auto a = parseAddress(address);
  return a && a->v4 == v4_ && samePrefix(a->bytes, bytes_, prefix_);
}

std::string Cidr::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), text, sizeof text);
  return fmt::format("{}/{}", text, prefix_);
}

}  // namespace taskoro::util
