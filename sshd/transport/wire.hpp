#pragma once
// Pure helpers for the SSH wire encodings and names the transport has to rebuild itself,
// because libssh hands out parsed fields instead of raw packets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taskoro::sshd::transport::wire {

// RFC 4251 "uint32": four bytes, big-endian.
std::string Uint32(std::uint32_t v);
// RFC 4251 "string": uint32 length, then the bytes.
std::string String(std::string_view s);

// Reads a "string" at `pos` and advances `pos`; nullopt when the input is too short.
std::optional<std::string_view> ReadString(std::string_view in, std::size_t& pos);
std::optional<std::uint32_t> ReadUint32(std::string_view in, std::size_t& pos);

// Decodes standard base64 (padding optional); nullopt on any other character, and on anything
// but padding after the first "=".
std::optional<std::string> Base64Decode(std::string_view text);

// The key type name that leads a public key's wire encoding ("ssh-ed25519", ...).
std::optional<std::string> KeyTypeOfBlob(std::string_view blob);

// Bytes of the exchange hash of a key exchange method: the session identifier has this length.
std::size_t ExchangeHashLength(std::string_view kex);

// The identification string minus "SSH-2.0-": libssh adds that prefix to its banner itself.
std::string BannerOf(std::string_view version);

// Whether a client asks for a reply to a channel request of this type. libssh does not expose
// the flag, so this follows what RFC 4254 and OpenSSH do for each type.
bool ChannelRequestWantsReply(std::string_view type);

struct ExitSignal {
  std::string name;
  bool coreDumped = false;
  std::string message;
  std::string language;
};
std::optional<std::uint32_t> DecodeExitStatus(std::string_view payload);
std::optional<ExitSignal> DecodeExitSignal(std::string_view payload);

}  // namespace taskoro::sshd::transport::wire
