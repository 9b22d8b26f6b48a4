#pragma once
// The log line: one JSON object with "level", "ts", "caller", "msg", the call's fields and, at
// error level and above, "stacktrace", followed by a newline.

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"

namespace taskoro::logger {

// The text written in the "level" key.
std::string_view LevelText(Level level);

// "dir/file.cpp:line" from the calling statement's file and line, or "undefined" without them.
std::string CallerText(std::string_view file, std::uint_least32_t line);

// Appends one field: a comma, the key and the value.
void AppendField(std::string& out, std::string_view key, const LogValue& value);

struct Entry {
  Level level;
  std::chrono::system_clock::time_point time;
  std::source_location caller;
  std::string_view msg;
  std::string_view fields;                // encoded by AppendField, in call order
  std::optional<std::string_view> stack;  // error level and above
};

// The whole line, newline included.
std::string EncodeLine(const Entry& entry);

}  // namespace taskoro::logger
