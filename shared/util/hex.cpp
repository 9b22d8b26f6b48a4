/*
 * Each byte is written as two lower-case digits, high nibble first.
 */
#include "shared/util/hex.hpp"

namespace taskoro::util {

std::string HexString(std::string_view bytes, std::string_view separator) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * (2 + separator.size()));
  for (unsigned char b : bytes) {
    // The separator goes only between bytes: "ab" with ":" gives "61:62", and empty input gives
    // "".
    if (!hex.empty()) hex += separator;
    hex += digits[b >> 4];
    hex += digits[b & 0x0f];
  }
  return hex;
}

}  // namespace taskoro::util
