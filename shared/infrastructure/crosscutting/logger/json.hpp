#pragma once
// Hand-written JSON value encoding for log lines: the exact escaping and number forms that log
// collectors rely on, which general-purpose JSON libraries do not produce.

#include <chrono>
#include <string>
#include <string_view>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"

namespace taskoro::logger {

// Appends `text` as a JSON string: quote and backslash escaped, \n \r \t, other control bytes as
// \u00xx, valid UTF-8 copied, and each byte that starts no valid UTF-8 sequence as \ufffd.
void AppendString(std::string& out, std::string_view text);

// Appends `value` in the shortest plain decimal form that reads back to the same double.
void AppendFloat(std::string& out, double value);

// Appends a span of time as seconds.
void AppendSeconds(std::string& out, std::chrono::nanoseconds span);

// Appends a log value: text, integer, boolean or span of time.
void AppendValue(std::string& out, const LogValue& value);

}  // namespace taskoro::logger
