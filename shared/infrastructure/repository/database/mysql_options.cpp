/*
 * Reads the `db-param` text into MysqlOptions or into DbTimeouts alone. forEachPair splits the
 * text at '&' and then at '=', unescapes each value and passes each pair to a callback.
 * ParseMysqlOptions gives every pair to apply, which tries the three time-out names through
 * applyTimeout before any other name. ParseDbTimeouts uses applyTimeout only and ignores every
 * other name. The first failing pair stops parsing, and its error is returned wrapped as "invalid
 * db-param".
 */
#include "shared/infrastructure/repository/database/mysql_options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include "shared/util/duration.hpp"

namespace taskoro::repository::database {
namespace {

// Values in a DSN may be percent-encoded.
util::Result<std::string> unescape(std::string_view text) {
  // Each '%' must be followed by two hex digits, which become one byte. All other characters, '+'
  // included, are copied as they are.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    // "ab%4" fails because fewer than two characters follow the '%'. "%4g" fails because
    // from_chars stops after the '4', so its ptr does not reach i + 3.
    if (i + 3 > text.size() ||
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr !=
            text.data() + i + 3) {
      return util::Fail(fmt::format("invalid escape in \"{}\"", text));
    }
    out += static_cast<char>(value);
    // Skips the two hex digits; the loop's ++i then moves past the last one.
    i += 2;
  }
  return out;
}

util::Result<bool> parseBool(std::string_view name, std::string_view value) {
  // Only these exact spellings are accepted, so "yes" or "tRue" is an error.
  if (value == "true" || value == "1" || value == "True" || value == "TRUE") return true;
  if (value == "false" || value == "0" || value == "False" || value == "FALSE") return false;
  return util::Fail(fmt::format("invalid boolean for {}: \"{}\"", name, value));
}

// Sets the time-out `name` stands for; false when it names none.
util::Result<bool> applyTimeout(DbTimeouts& t, std::string_view name, const std::string& value) {
  unsigned* field = name == "timeout"        ? &t.connectSeconds
                    : name == "readTimeout"  ? &t.readSeconds
                    : name == "writeTimeout" ? &t.writeSeconds
                                             : nullptr;
  // Returning false rather than failing lets apply go on to the names that are not time-outs.
  if (field == nullptr) return false;
  auto s = ParseDurationSeconds(value);
  if (!s) return util::Fail(s.error(), fmt::format("invalid value for {}", name));
  *field = *s;
  return true;
}

util::Result<void> apply(MysqlOptions& o, std::string_view name, const std::string& value) {
  auto timeout = applyTimeout(o.timeouts, name, value);
  // A time-out name with a bad value fails here. It is never treated as an unknown name.
  if (!timeout) return std::unexpected(timeout.error());
  if (*timeout) return {};
  // These values are checked and then dropped, so a malformed value is still an error.
  if (name == "parseTime" || name == "interpolateParams") {
    auto b = parseBool(name, value);
    if (!b) return std::unexpected(b.error());
    return {};
  }
  // Any value is accepted for loc, and it is not checked.
  if (name == "loc") return {};
  if (name == "charset") {
    // A Go DSN may list fallbacks; the first one is the one asked for.
    o.charset = value.substr(0, value.find(','));
    // For "utf8mb4,utf8" the charset becomes "utf8mb4". For ",utf8" it is empty and fails.
    if (o.charset.empty()) return util::Fail("empty charset");
    return {};
  }
  if (name == "allowCleartextPasswords") {
    auto b = parseBool(name, value);
    if (!b) return std::unexpected(b.error());
    o.allowCleartextPasswords = *b;
    return {};
  }
  if (name == "tls") {
    // With skip-verify, encryption is required but the server's certificate is not checked.
    if (value == "skip-verify") {
      o.tlsRequired = true;
      o.tlsVerifyServer = false;
      return {};
    }
    auto b = parseBool(name, value);
    if (!b) return std::unexpected(b.error());
    // tls=false turns both flags off. Pairs are applied in order, so a later tls pair overrides an
    // earlier skip-verify.
    o.tlsRequired = o.tlsVerifyServer = *b;
    return {};
  }
  return util::Fail(fmt::format("unsupported option \"{}\"", name));
}

// Calls `fn` with each name and unescaped value, in order.
template <class Fn>
util::Result<void> forEachPair(std::string_view parameter, Fn fn) {
  while (!parameter.empty()) {
    const auto amp = parameter.find('&');
    const std::string_view pair = parameter.substr(0, amp);
    // The last pair has no '&' after it, so the rest of the text becomes empty and the loop ends.
    parameter = amp == std::string_view::npos ? std::string_view() : parameter.substr(amp + 1);
    // Empty pairs are skipped, for example in "a=1&&b=2" or after a trailing '&'.
    if (pair.empty()) continue;
    // The split is at the first '='. "a=b=c" therefore gives the name "a" and the value "b=c".
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return util::Fail(fmt::format("invalid db-param: \"{}\" is not name=value", pair));
    }
    // Only the value is unescaped; the name is compared exactly as written.
    auto value = unescape(pair.substr(eq + 1));
    if (!value) return util::Fail(value.error(), "invalid db-param");
    if (auto r = fn(pair.substr(0, eq), *value); !r) {
      return util::Fail(r.error(), "invalid db-param");
    }
  }
  return {};
}

}  // namespace

util::Result<unsigned> ParseDurationSeconds(std::string_view text) {
  const auto d = util::ParseDuration(text);
  // Negative durations are rejected. A duration of zero passes and means no limit.
  if (!d || d->count() < 0) return util::Fail(fmt::format("invalid duration \"{}\"", text));
  // The result is rounded up: "250ms" gives 1 and "1m30s" gives 90.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(*d).count();
  if (seconds > std::numeric_limits<unsigned>::max()) {
    return util::Fail(fmt::format("duration too long \"{}\"", text));
  }
  return static_cast<unsigned>(seconds);
}

util::Result<MysqlOptions> ParseMysqlOptions(std::string_view parameter) {
  // Starts from the defaults, so names that are absent, or an empty text, leave the defaults in
  // place.
  MysqlOptions options;
  auto parsed = forEachPair(parameter, [&](std::string_view name, const std::string& value) {
    return apply(options, name, value);
  });
  if (!parsed) return std::unexpected(parsed.error());
  return options;
}

util::Result<DbTimeouts> ParseDbTimeouts(std::string_view parameter) {
  DbTimeouts timeouts;
  auto parsed = forEachPair(parameter, [&](std::string_view name, const std::string& value) {
    auto applied = applyTimeout(timeouts, name, value);
    // The bool that says whether the name was a time-out is dropped, so other names pass without
    // effect.
    return applied ? util::Result<void>() : std::unexpected(applied.error());
  });
  if (!parsed) return std::unexpected(parsed.error());
  return timeouts;
}

}  // namespace taskoro::repository::database
