/*
 * Builds the log line. EncodeLine writes level, ts, caller and msg in that order, appends the
 * fields text unchanged and ends with an optional stacktrace. The fields text can be appended
 * unchanged because AppendField gives each field its own leading comma.
 */
#include "shared/infrastructure/crosscutting/logger/line.hpp"

#include "shared/infrastructure/crosscutting/logger/json.hpp"

namespace taskoro::logger {

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::DPanic:
      return "dpanic";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

std::string CallerText(std::string_view path, std::uint_least32_t line) {
  if (path.empty() || line == 0) return "undefined";
  // Keep the last directory and the file; a path with fewer parts is kept whole.
  std::string_view trimmed = path;
  if (const auto last = path.rfind('/'); last != std::string_view::npos && last > 0) {
    if (const auto previous = path.rfind('/', last - 1); previous != std::string_view::npos) {
      trimmed = path.substr(previous + 1);
    }
  }
  return std::string(trimmed) + ':' + std::to_string(line);
}

void AppendField(std::string& out, std::string_view key, const LogValue& value) {
  out += ',';
  AppendString(out, key);
  out += ':';
  AppendValue(out, value);
}

std::string EncodeLine(const Entry& entry) {
  std::string line;
  // Only a size hint; the fixed keys, time and caller usually fit in the 256 spare bytes.
  line.reserve(256 + entry.msg.size() + entry.fields.size());
  line += "{\"level\":";
  AppendString(line, LevelText(entry.level));
  line += ",\"ts\":";
  AppendSeconds(line, entry.time.time_since_epoch());
  line += ",\"caller\":";
  AppendString(line, CallerText(entry.caller.file_name(), entry.caller.line()));
  line += ",\"msg\":";
  AppendString(line, entry.msg);
  line += entry.fields;
  if (entry.stack) {
    line += ",\"stacktrace\":";
    AppendString(line, *entry.stack);
  }
  line += "}\n";
  return line;
}

}  // namespace taskoro::logger
