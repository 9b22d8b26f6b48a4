#pragma once
// The PROXY header a TCP balancer puts before the client's bytes (versions 1 and 2, as
// published with HAProxy). Pure parsing on the bytes read so far: the caller reads exactly as
// many bytes as asked for, so no byte of what follows the header is ever taken.

#include <cstddef>
#include <span>
#include <string>
#include <variant>

namespace taskoro::sshd::proxyproto {

// The longest version 1 header, CRLF included.
inline constexpr std::size_t kMaxV1Length = 107;
// The most bytes Parse ever asks for. Of version 2 it reads the fixed part and the addresses
// (at most 52 bytes); what lies beyond (TLVs) is only counted.
inline constexpr std::size_t kMaxParsedLength = kMaxV1Length;

struct Header {
  // Local: the balancer speaks for itself (a health check) or does not know the client.
  enum class Command { Local, Proxy } command = Command::Local;
  // The client as "192.0.2.7:5000" or "[2001:db8::1]:5000"; empty for Local.
  std::string source;

  bool operator==(const Header&) const = default;
};

// This many more bytes must be read before anything can be decided; all of them belong to the
// header if it is a valid one.
struct NeedMore {
  std::size_t bytes;
  bool operator==(const NeedMore&) const = default;
};
// Not a valid header.
struct Invalid {
  std::string reason;
  bool operator==(const Invalid&) const = default;
};
// A valid header of `length` bytes in all; for version 2 that may reach beyond the bytes given
// (its TLVs), which the caller reads and drops.
struct Complete {
  Header header;
  std::size_t length;
  bool operator==(const Complete&) const = default;
};

using ParseResult = std::variant<NeedMore, Invalid, Complete>;

// Judges the first bytes of a connection.
ParseResult Parse(std::span<const unsigned char> data);

}  // namespace taskoro::sshd::proxyproto
