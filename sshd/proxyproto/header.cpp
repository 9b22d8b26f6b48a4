#include "sshd/proxyproto/header.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "shared/util/net.hpp"

namespace taskoro::sshd::proxyproto {
namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::size_t kMinV1Length = 15;  // "PROXY UNKNOWN\r\n"
constexpr std::array<unsigned char, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV2FixedLength = 16;
constexpr std::size_t kV2IPv4Addresses = 12;  // source, destination, two ports
constexpr std::size_t kV2IPv6Addresses = 36;

// Whether `data` and `prefix` agree on the bytes both have.
template <class Prefix>
bool agrees(std::span<const unsigned char> data, const Prefix& prefix) {
  const std::size_t n = std::min(data.size(), prefix.size());
  return std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), prefix.begin(),
                    [](unsigned char a, auto b) { return a == static_cast<unsigned char>(b); });
}

// "192.0.2.7:5000" or "[2001:db8::1]:5000", as the daemon writes every peer address.
std::string hostPort(int family, const unsigned char* address, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, address, 4);
    in.sin_port = htons(port);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, address, 16);
    in6.sin6_port = htons(port);
    len = sizeof in6;
  }
  return util::AddressText(ss, len);
}

// A decimal port: 0..65535 without leading zeros.
bool parsePort(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// The words of a line separated by single spaces; an empty word means two spaces in a row.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return out;
    line.remove_prefix(space + 1);
  }
}

// "PROXY TCP4 192.0.2.7 198.51.100.1 5000 22" without its CRLF.
ParseResult parseV1Line(std::string_view line, std::size_t length) {
  const auto w = words(line);
  // Whatever follows UNKNOWN is to be ignored.
  if (w.size() >= 2 && w[1] == "UNKNOWN") return Complete{Header{}, length};
  if (w.size() != 6) return Invalid{"version 1 header: not six words"};
  int family = 0;
  if (w[1] == "TCP4") {
    family = AF_INET;
  } else if (w[1] == "TCP6") {
    family = AF_INET6;
  } else {
    return Invalid{"version 1 header: protocol is none of TCP4, TCP6, UNKNOWN"};
  }
  std::array<unsigned char, 16> source{};
  std::array<unsigned char, 16> destination{};
  if (inet_pton(family, std::string(w[2]).c_str(), source.data()) != 1 ||
      inet_pton(family, std::string(w[3]).c_str(), destination.data()) != 1) {
    return Invalid{"version 1 header: address does not match the protocol"};
  }
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  if (!parsePort(w[4], sourcePort) || !parsePort(w[5], destinationPort)) {
    return Invalid{"version 1 header: port is not a decimal number up to 65535"};
  }
  return Complete{Header{Header::Command::Proxy, hostPort(family, source.data(), sourcePort)},
                  length};
}

// Printable text up to CRLF, CRLF included at most kMaxV1Length bytes.
ParseResult parseV1(std::span<const unsigned char> data) {
  const std::size_t scan = std::min(data.size(), kMaxV1Length);
  for (std::size_t i = 0; i < scan; ++i) {
    const unsigned char c = data[i];
    if (c == '\r') {
      if (i + 2 > kMaxV1Length) break;
      if (i + 1 == data.size()) return NeedMore{1};
      if (data[i + 1] != '\n') return Invalid{"version 1 header: CR without LF"};
      return parseV1Line(std::string_view(reinterpret_cast<const char*>(data.data()), i), i + 2);
    }
    if (c < 0x20 || c > 0x7e) return Invalid{"version 1 header: not printable text"};
  }
  // A CR at index kMaxV1Length - 2 is the last one that still ends the header in bounds.
  if (data.size() >= kMaxV1Length - 1) return Invalid{"version 1 header: no CRLF within 107 bytes"};
  return NeedMore{1};
}

std::uint16_t bigEndian16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// The 16-byte fixed part, then the addresses of a TCP connection over IPv4 or IPv6.
ParseResult parseV2(std::span<const unsigned char> data) {
  const unsigned char versionCommand = data[12];
  const unsigned char familyProtocol = data[13];
  const std::size_t length = kV2FixedLength + bigEndian16(&data[14]);
  if ((versionCommand >> 4) != 2) return Invalid{"version 2 header: unknown version"};
  switch (versionCommand & 0x0f) {
    case 0x0:  // LOCAL: family and addresses are to be ignored
      return Complete{Header{}, length};
    case 0x1:  // PROXY
      break;
    default:
      return Invalid{"version 2 header: unknown command"};
  }
  int family = 0;
  std::size_t addresses = 0;
  switch (familyProtocol) {
    case 0x00:  // UNSPEC: the balancer does not know the client
      return Complete{Header{}, length};
    case 0x11:
      family = AF_INET;
      addresses = kV2IPv4Addresses;
      break;
    case 0x21:
      family = AF_INET6;
      addresses = kV2IPv6Addresses;
      break;
    default:
      return Invalid{"version 2 header: not a TCP connection over IPv4 or IPv6"};
  }
  if (length < kV2FixedLength + addresses) {
    return Invalid{"version 2 header: address block shorter than its family's"};
  }
  if (data.size() < kV2FixedLength + addresses) {
    return NeedMore{kV2FixedLength + addresses - data.size()};
  }
  const unsigned char* source = &data[kV2FixedLength];
  const std::size_t addressSize = (addresses - 4) / 2;
  const std::uint16_t sourcePort = bigEndian16(source + 2 * addressSize);
  return Complete{Header{Header::Command::Proxy, hostPort(family, source, sourcePort)}, length};
}

}  // namespace

ParseResult Parse(std::span<const unsigned char> data) {
  if (data.empty()) return NeedMore{kMinV1Length};  // shorter than any header of either version
  if (agrees(data, kV1Prefix)) {
    if (data.size() < kMinV1Length) return NeedMore{kMinV1Length - data.size()};
    return parseV1(data);
  }
  if (agrees(data, kV2Signature)) {
    if (data.size() < kV2FixedLength) return NeedMore{kV2FixedLength - data.size()};
    return parseV2(data);
  }
  return Invalid{"no PROXY header"};
}

}  // namespace taskoro::sshd::proxyproto
