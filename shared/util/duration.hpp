#pragma once
// Durations as text: decimal numbers, each with a unit, as in "1h30m", "1.5s", "300ms".

#include <chrono>
#include <string>
#include <string_view>

#include "shared/util/error.hpp"

namespace taskoro::util {

// Decimal numbers, each with an optional fraction and a unit (ns, us, ms, s, m, h), after an
// optional sign: "1h30m", "-1.5s". "0" alone needs no unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text ParseDuration reads back to `d`: "1m0s", "1h30m0s", "1.5ms".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace taskoro::util
