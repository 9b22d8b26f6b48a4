#include "shared/infrastructure/crosscutting/logger/json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <type_traits>

#include "shared/util/hex.hpp"

namespace taskoro::logger {

namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence that starts `text`, or 0 when its first byte starts none.
// Overlong forms, surrogates and code points above U+10FFFF are not valid.
std::size_t validSequenceLength(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  // Narrows the second byte's range by lead: E0 needs A0–BF (no overlong forms), ED 80–9F (no
  // surrogates), F0 90–BF (no overlong forms), F4 80–8F (nothing above U+10FFFF).
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < secondLow || at(1) > secondHigh) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(at(i))) return 0;
  }
  return length;
}

void appendEscapedByte(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += util::HexString({reinterpret_cast<const char*>(&b), 1});
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\') {
        out += static_cast<char>(b);
      } else {
        appendEscapedByte(out, b);
      }
      ++i;
      continue;
    }
    const std::size_t length = validSequenceLength(text.substr(i));
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    out += text.substr(i, length);
    i += length;
  }
  out += '"';
}

void AppendFloat(std::string& out, double value) {
  // The fixed form never switches to an exponent; the largest double has 309 digits.
  std::array<char, 400> buffer;
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  out.append(buffer.data(), result.ptr);
}

void AppendSeconds(std::string& out, std::chrono::nanoseconds span) {
  // E.g. 1500000000 ns gives 1.5.
  AppendFloat(out, static_cast<double>(span.count()) / 1e9);
}

void AppendValue(std::string& out, const LogValue& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          AppendString(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::chrono::nanoseconds>) {
          AppendSeconds(out, v);
        } else {
          // 24 characters hold any 64-bit integer: 20 digits for the unsigned maximum, or a sign
          // and 19 digits for the signed minimum.
          std::array<char, 24> buffer;
          const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
          out.append(buffer.data(), result.ptr);
        }
      },
      value);
}

}  // namespace taskoro::logger
