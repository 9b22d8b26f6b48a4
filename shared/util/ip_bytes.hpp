#pragma once
// An IP address in one 16-byte form for either family.

#include <array>

namespace taskoro::util {

// IPv4 addresses are held as IPv4-mapped IPv6 ("::ffff:192.0.2.7").
using IPBytes = std::array<unsigned char, 16>;

}  // namespace taskoro::util
