/*
 * Encodes and parses the SSH uint32 and string types, and builds on them: base64 key text, the
 * type name leading a key blob, exit-status and exit-signal payloads, plus name-based guesses of
 * hash length, banner and reply flag. Each reader moves its position only on success and returns
 * nullopt rather than read past the input.
 */
#include "sshd/transport/wire.hpp"

namespace taskoro::sshd::transport::wire {

std::string Uint32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string String(std::string_view s) {
  std::string out = Uint32(static_cast<std::uint32_t>(s.size()));
  out.append(s);
  return out;
}

std::optional<std::uint32_t> ReadUint32(std::string_view in, std::size_t& pos) {
  // Comparing size with pos first keeps the subtraction from wrapping when pos already lies past
  // the end.
  if (in.size() < pos || in.size() - pos < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[pos + i]);
  pos += 4;
  return v;
}

std::optional<std::string_view> ReadString(std::string_view in, std::size_t& pos) {
  std::size_t p = pos;
  const auto len = ReadUint32(in, p);
  // ReadUint32 leaves p within the input, so size minus p cannot wrap; a length of 5 with 3 bytes
  // left fails.
  if (!len || in.size() - p < *len) return std::nullopt;
  pos = p + *len;
  return in.substr(p, *len);
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  // Padding ends the digits: only more padding may follow it.
  const auto padding = text.find('=');
  if (padding != text.npos && text.find_first_not_of('=', padding) != text.npos) {
    return std::nullopt;
  }
  for (const char ch : text.substr(0, padding)) {
    int v = 0;
    if (ch >= 'A' && ch <= 'Z') {
      v = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      v = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      v = ch - '0' + 52;
    } else if (ch == '+') {
      v = 62;
    } else if (ch == '/') {
      v = 63;
    } else {
      return std::nullopt;
    }
    // Each digit adds 6 bits and a byte leaves once 8 are held: "TWE" yields 'M' after its second
    // digit and 'a' after its third, and fewer than 8 leftover bits are dropped, which is why
    // padding is optional.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::optional<std::string> KeyTypeOfBlob(std::string_view blob) {
  std::size_t pos = 0;
  const auto type = ReadString(blob, pos);
  if (!type || type->empty()) return std::nullopt;
  return std::string(*type);
}

std::size_t ExchangeHashLength(std::string_view kex) {
  const auto has = [kex](std::string_view part) { return kex.find(part) != kex.npos; };
  // Checked from the longest hash down, so a name naming both sha512 and sha256 gets 64.
  if (has("sha512") || has("nistp521")) return 64;
  if (has("sha384") || has("nistp384")) return 48;
  if (has("sha256") || has("nistp256") || has("curve25519")) return 32;
  // Only a trailing sha1 counts; any name matched by no rule gets 32.
  if (kex.ends_with("sha1")) return 20;
  return 32;
}

std::string BannerOf(std::string_view version) {
  constexpr std::string_view kPrefix = "SSH-2.0-";
  if (version.starts_with(kPrefix)) version.remove_prefix(kPrefix.size());
  return std::string(version);
}

bool ChannelRequestWantsReply(std::string_view type) {
  return type != "env" && type != "window-change";
}

std::optional<std::uint32_t> DecodeExitStatus(std::string_view payload) {
  std::size_t pos = 0;
  const auto code = ReadUint32(payload, pos);
  if (!code || pos != payload.size()) return std::nullopt;
  return code;
}

std::optional<ExitSignal> DecodeExitSignal(std::string_view payload) {
  std::size_t pos = 0;
  const auto name = ReadString(payload, pos);
  if (!name || payload.size() - pos < 1) return std::nullopt;
  // Any nonzero byte means a core was dumped.
  const bool core = payload[pos++] != 0;
  const auto message = ReadString(payload, pos);
  // The language is read only after a message parsed, so a missing message fails the check below.
  const auto language = message ? ReadString(payload, pos) : std::nullopt;
  if (!language || pos != payload.size()) return std::nullopt;
  return ExitSignal{std::string(*name), core, std::string(*message), std::string(*language)};
}

}  // namespace taskoro::sshd::transport::wire
