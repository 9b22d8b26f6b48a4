/*
 * ParseDuration reads text one number-and-unit piece at a time: leadingInt takes the whole digits,
 * leadingFraction takes the digits after a point, and the unit name is looked up in units. Each
 * piece's nanoseconds are added to an unsigned total that is checked against 2^63, so the most
 * negative int64 still fits. FormatDuration goes the other way. Under one second it picks ns, µs
 * or ms and lets appendFraction write the fraction digits; from one second up it writes seconds
 * with up to nine fraction digits, then minutes and hours.
 */
#include "shared/util/duration.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

namespace taskoro::util {
namespace {

// 2^63 is the magnitude of INT64_MIN. A negative total may reach it, but a positive total is held
// to 2^63-1 at the end of ParseDuration.
constexpr std::uint64_t maxMagnitude = std::uint64_t{1} << 63;  // of a negative int64

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

// "us" and both micro signs all read as microseconds, while FormatDuration writes only the micro
// sign.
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
    // Checking before the multiply keeps value*10 from wrapping the uint64. The check after the
    // add holds the 2^63 limit.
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
    // Once one more digit could overflow, the remaining digits are still consumed but ignored, so
    // scale stops growing together with value and their ratio stays right.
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
  // Digits are taken least significant first, and printing starts at the first non-zero one, which
  // drops trailing zeros. For v=1500000 and prec=6 the digits are "5", out becomes ".5ms", and 1
  // is returned, giving "1.5ms".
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

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return Fail(fmt::format("invalid duration {:?}", text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only "0", with or without a sign, may lack a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Each piece must begin with a digit or a point, so "1h x" fails here.
    if (s[0] != '.' && !isDigit(s[0])) return invalid();
    const std::size_t before = s.size();
    const auto whole = leadingInt(s);
    if (!whole) return invalid();
    // hasWhole tells "5s" and ".5s" apart, and a piece with neither, such as ".s", fails below.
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
    if (!hasWhole && !hasFraction) return invalid();
    std::size_t unitEnd = 0;
    while (unitEnd < s.size() && s[unitEnd] != '.' && !isDigit(s[unitEnd])) ++unitEnd;
    if (unitEnd == 0) return Fail(fmt::format("missing unit in duration {:?}", text));
    const std::string_view unitName = s.substr(0, unitEnd);
    s.remove_prefix(unitEnd);
    const auto unit = unitNanoseconds(unitName);
    if (!unit) {
      return Fail(fmt::format("unknown unit {:?} in duration {:?}", unitName, text));
    }
    // For "1.5h": whole=1 gives 3.6e12 ns, and fraction=5 with scale=10 adds 5*(3.6e12/10)=1.8e12
    // ns, for 5.4e12 in all.
    if (*whole > maxMagnitude / *unit) return invalid();
    std::uint64_t value = *whole * *unit;
    if (fraction > 0) {
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(*unit) / scale));
      if (value > maxMagnitude) return invalid();
    }
    total += value;
    if (total > maxMagnitude) return invalid();
  }
  // Negating in unsigned arithmetic lets a total of exactly 2^63 become INT64_MIN.
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > maxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // The negation is done on the unsigned value, so INT64_MIN becomes 2^63 without overflow.
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (negative) u = 0 - u;
  std::string text;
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
    text = "s";
    // For 5400 s: the zero fraction leaves just "s" and u=5400; 5400%60=0 gives "0s", u=90 gives
    // "30m0s", then u=1 gives "1h30m0s".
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

}  // namespace taskoro::util
