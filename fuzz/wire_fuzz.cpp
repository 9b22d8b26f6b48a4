// libFuzzer target of the SSH wire decoding the transport does itself: channel request payloads
// (strings, integers, exit requests), public key blobs and their base64 form. Each decoder must
// stay within its input, and what it accepts must encode back to exactly the bytes it read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sshd/transport/wire.hpp"

using namespace taskoro::sshd::transport::wire;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// Standard base64 with padding: the form libssh exports a public key in.
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      text += k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return text;
}

// Reads the input as a row of strings, the way a channel request payload is read.
void checkStrings(std::string_view in) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t start = pos;
    const auto s = ReadString(in, pos);
    if (!s) {
      check(pos == start);
      return;
    }
    check(pos > start && pos <= in.size());
    check(String(*s) == in.substr(start, pos - start));
  }
  // Past the end nothing is read, however far past.
  for (std::size_t past : {in.size(), in.size() + 1, in.size() + 4, std::size_t(-1)}) {
    pos = past;
    check(!ReadString(in, pos) && !ReadUint32(in, pos) && pos == past);
  }
}

void checkBase64(std::string_view in) {
  check(Base64Decode(base64(in)) == std::string(in));
  // Taken as text, the input decodes exactly when it is base64 digits followed by padding.
  const std::size_t padding = in.find('=');
  const auto body = in.substr(0, padding);
  const bool wellFormed =
      body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") ==
          std::string_view::npos &&
      (padding == std::string_view::npos ||
       in.find_first_not_of('=', padding) == std::string_view::npos);
  const auto decoded = Base64Decode(in);
  check(decoded.has_value() == wellFormed);
  if (decoded) check(decoded->size() == body.size() * 6 / 8);
}

void checkKeyBlob(std::string_view in) {
  const auto type = KeyTypeOfBlob(in);
  if (type) check(!type->empty() && in.starts_with(String(*type)));
}

void checkExitRequests(std::string_view in) {
  const auto status = DecodeExitStatus(in);
  check(status.has_value() == (in.size() == 4));
  if (status) check(Uint32(*status) == in);

  const auto signal = DecodeExitSignal(in);
  if (signal) {
    // The core flag is one byte of any value; decoded it is 0 or 1.
    const std::size_t flagAt = 4 + signal->name.size();
    check(in[flagAt] == 0 ? !signal->coreDumped : signal->coreDumped);
    check(String(signal->name) + in[flagAt] + String(signal->message) + String(signal->language) ==
          in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkStrings(in);
  checkBase64(in);
  checkKeyBlob(in);
  checkExitRequests(in);
  const auto hashLength = ExchangeHashLength(in);
  check(hashLength == 20 || hashLength == 32 || hashLength == 48 || hashLength == 64);
  check(in.ends_with(BannerOf(in)));
  return 0;
}
