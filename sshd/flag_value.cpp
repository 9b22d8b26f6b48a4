/*
 * Parses and formats command-line flag values: signed integers with a sign and a base prefix,
 * booleans, durations written as runs of number and unit, comma lists of networks, and
 * "start:rate:full" startup limits. Integer and duration parsing share maxMagnitude, so both
 * accept the full signed 64-bit range and reject a value one step beyond it. formatDuration writes
 * only unit forms that parseDuration reads back, and formatStartupLimits writes the colon form
 * that parseStartupLimits reads. Every error quotes the whole input text.
 */
#include "sshd/flag_value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <optional>
#include <utility>

namespace taskoro::sshd {
namespace {

// This is 2^63; positive values must stop one below it.
constexpr std::uint64_t maxMagnitude = std::uint64_t{1} << 63;  // of a negative int64

std::unexpected<util::Error> syntaxError(std::string_view text) {
  return util::Fail(fmt::format("parsing {:?}: invalid syntax", text));
}

// The base named by the prefix of `digits`, which is consumed.
int takeBase(std::string_view& digits) {
  // "0x1F" gives 16 and leaves "1F", and "017" gives 8 and leaves "17". A lone "0" stays base 10,
  // because a prefix needs two characters.
  if (digits.size() >= 2 && digits[0] == '0') {
    switch (digits[1]) {
      case 'x':
      case 'X':
        digits.remove_prefix(2);
        return 16;
      case 'o':
      case 'O':
        digits.remove_prefix(2);
        return 8;
      case 'b':
      case 'B':
        digits.remove_prefix(2);
        return 2;
      default:
        digits.remove_prefix(1);
        return 8;
    }
  }
  return 10;
}

// Letters map to 10-35 in either case and anything else maps to int max, so the single d >= base
// test in parseInt rejects every character that is not a digit.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return std::numeric_limits<int>::max();
}

// These are the six characters that std::isspace accepts in the "C" locale, tested here without
// depending on the current locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

// unitNanoseconds matches these names exactly. The micro sign and the Greek mu both spell
// microseconds.
constexpr Unit units[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},                                            // Greek mu
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

std::optional<std::uint64_t> unitNanoseconds(std::string_view name) {
  for (const auto& unit : units) {
    if (unit.name == name) return unit.nanoseconds;
  }
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal digits of `s`, consumed; nullopt when they overflow.
std::optional<std::uint64_t> leadingInt(std::string_view& s) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // This check comes before the multiply so that value * 10 cannot wrap. The check after the
    // addition still lets exactly 2^63 through, which a negative duration needs.
    if (value > maxMagnitude / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (value > maxMagnitude) return std::nullopt;
  }
  s.remove_prefix(i);
  return value;
}

// Leading fraction digits of `s`, consumed, as value / scale; digits beyond precision are dropped.
std::pair<std::uint64_t, double> leadingFraction(std::string_view& s) {
  std::uint64_t value = 0;
  double scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    // Once one more digit could pass int64 max, later digits are consumed but ignored, so value /
    // scale keeps the precision reached so far. For example, "123s" yields 123 and 1000.
    if (value > (std::numeric_limits<std::int64_t>::max() - 1) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    scale *= 10;
  }
  s.remove_prefix(i);
  return {value, scale};
}

// Appends to `out` the fraction of v / 10^prec without trailing zeros; returns v / 10^prec.
std::uint64_t appendFraction(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out = "." + digits + out;
  return v;
}

}  // namespace

util::Result<std::int64_t> parseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const int base = takeBase(digits);
  if (digits.empty()) return syntaxError(text);
  std::uint64_t magnitude = 0;
  bool overflow = false;
  // After an overflow the loop keeps scanning, so a bad digit further on still reports invalid
  // syntax rather than out of range.
  for (char c : digits) {
    const int d = digitValue(c);
    if (d >= base) return syntaxError(text);
    // The bound (max - d) / base keeps magnitude * base + d at or below 2^63.
    if (magnitude >
        (maxMagnitude - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      overflow = true;
    } else {
      magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  }
  // A negative value may reach 2^63, which is int64 min, and a positive value may reach at most
  // 2^63-1. So "-9223372036854775808" parses, and the same digits without the sign are out of
  // range.
  if (overflow || magnitude > (negative ? maxMagnitude : maxMagnitude - 1)) {
    return util::Fail(fmt::format("parsing {:?}: value out of range", text));
  }
  // Negating in unsigned arithmetic and then casting yields the two's-complement value, int64 min
  // included.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

util::Result<bool> parseBool(std::string_view text) {
  // Only these exact, case-sensitive spellings are accepted, so "yes" or "TRUE " fails.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return syntaxError(text);
}

util::Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const auto invalid = [&] { return util::Fail(fmt::format("invalid duration {:?}", text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", with or without a sign, is the only duration allowed without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Each pass consumes one component: whole digits, an optional fraction, then a unit. For
    // example, "1h30m" takes two passes and gives 3600e9 + 1800e9.
    if (s[0] != '.' && !isDigit(s[0])) return invalid();
    const std::size_t before = s.size();
    const auto whole = leadingInt(s);
    if (!whole) return invalid();
    const bool hasWhole = s.size() != before;
    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t atFraction = s.size();
      std::tie(fraction, scale) = leadingFraction(s);
      hasFraction = s.size() != atFraction;
    }
    // "." alone or ".s" has neither part and is invalid, while "5.s" and ".5s" are accepted.
    if (!hasWhole && !hasFraction) return invalid();
    std::size_t unitEnd = 0;
    while (unitEnd < s.size() && s[unitEnd] != '.' && !isDigit(s[unitEnd])) ++unitEnd;
    if (unitEnd == 0) return util::Fail(fmt::format("missing unit in duration {:?}", text));
    const std::string_view unitName = s.substr(0, unitEnd);
    s.remove_prefix(unitEnd);
    const auto unit = unitNanoseconds(unitName);
    if (!unit) {
      return util::Fail(fmt::format("unknown unit {:?} in duration {:?}", unitName, text));
    }
    if (*whole > maxMagnitude / *unit) return invalid();
    std::uint64_t value = *whole * *unit;
    if (fraction > 0) {
      // The fraction is scaled through a double. For example, "1.5h" adds 5 * (3600e9 / 10) =
      // 1800e9 to 3600e9.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(*unit) / scale));
      if (value > maxMagnitude) return invalid();
    }
    total += value;
    if (total > maxMagnitude) return invalid();
  }
  // total may be exactly 2^63 here, and it becomes int64 min.
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > maxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

// The text is split on every comma and ASCII whitespace is trimmed from each piece. Empty pieces
// are kept, so "a,,b" gives three pieces and "" gives one empty piece.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && isSpace(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && isSpace(piece.back())) piece.remove_suffix(1);
    pieces.emplace_back(piece);
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

util::Result<std::vector<util::Cidr>> parseNetworks(std::string_view text) {
  std::vector<util::Cidr> networks;
  // Empty text means no networks, rather than one empty piece passed to the parser.
  if (text.empty()) return networks;
  for (const auto& piece : splitList(text)) {
    auto network = util::Cidr::Parse(piece);
    if (!network) return std::unexpected(network.error());
    networks.push_back(*network);
  }
  return networks;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Negating in unsigned arithmetic keeps int64 min representable, because its magnitude 2^63
  // fits.
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (negative) u = 0 - u;
  std::string text;
  // Below one second, a single unit is chosen. For example, 1500 gives prec 3 and "1.5µs", and
  // 2000000 gives "2ms".
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec = 0;
    std::string_view unit = "ns";
    if (u >= 1'000'000) {
      prec = 6;
      unit = "ms";
    } else if (u >= 1'000) {
      prec = 3;
      unit = "\u00b5s";
    }
    text = std::string(unit);
    u = appendFraction(text, u, prec);
    text = std::to_string(u) + text;
  } else {
    // From one second up, the value is written as hours, minutes and seconds, and a zero leading
    // part is left out. For example, 90e9 gives "1m30s" and 3600e9 gives "1h0m0s".
    text = "s";
    u = appendFraction(text, u, 9);
    text = std::to_string(u % 60) + text;
    u /= 60;
    if (u > 0) {
      text = std::to_string(u % 60) + "m" + text;
      u /= 60;
      if (u > 0) text = std::to_string(u) + "h" + text;
    }
  }
  return negative ? "-" + text : text;
}

util::Result<config::StartupLimits> parseStartupLimits(std::string_view text) {
  std::int64_t numbers[3] = {0, 0, 0};
  std::size_t count = 0;
  // At most three colon-separated integers are read into numbers. count ends as the index of the
  // last piece, so a fourth piece fails at count == 3.
  for (std::string_view rest = text;; ++count) {
    const auto colon = rest.find(':');
    const auto piece = rest.substr(0, colon);
    if (count == 3) return syntaxError(text);
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), numbers[count]);
    // from_chars must consume the whole piece, so "1x" or the empty piece in ":5" fails.
    // from_chars takes a leading '-' but not '+'.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) {
      return syntaxError(text);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // One number alone: every connection above it is dropped.
  const config::StartupLimits limits =
      count == 0
          ? config::StartupLimits{.Start = numbers[0], .Rate = 100, .Full = numbers[0]}
          : config::StartupLimits{.Start = numbers[0], .Rate = numbers[1], .Full = numbers[2]};
  // Exactly two numbers are never accepted: the form is either one number or all three.
  if (count == 1) return syntaxError(text);
  // "10" gives start 10, rate 100 and full 10, while "10:50:5" fails because full is below start.
  if (limits.Start < 1 || limits.Full < limits.Start || limits.Rate < 1 || limits.Rate > 100) {
    return util::Fail(
        fmt::format("parsing {:?}: needs 1 <= start <= full and 1 <= rate <= 100", text));
  }
  return limits;
}

std::string formatStartupLimits(const config::StartupLimits& limits) {
  return fmt::format("{}:{}:{}", limits.Start, limits.Rate, limits.Full);
}

}  // namespace taskoro::sshd
