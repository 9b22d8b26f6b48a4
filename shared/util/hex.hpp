#pragma once
// Hexadecimal text of binary values.

#include <string>
#include <string_view>

namespace taskoro::util {

// Lower-case hexadecimal, two digits per byte, `separator` between bytes.
std::string HexString(std::string_view bytes, std::string_view separator = {});

}  // namespace taskoro::util
