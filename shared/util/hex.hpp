#pragma once
// Hexadecimal text of binary values.

#include <string>
#include <string_view>

namespace taskoro::util {

// Lower-case hexadecimal, two digits per byte.
std::string HexString(std::string_view bytes);

}  // namespace taskoro::util
