/*
 * Converts the text of one option value into its typed form, for both variables and arguments, and
 * formats StartupLimits and AlgorithmList back for the help screen. parseInt reads an optional
 * sign, then a base prefix, then accumulates the digits in an unsigned magnitude bounded by 2^63.
 * The list forms build on splitList, and every failure is a util::Error whose message quotes the
 * text.
 */
#include "sshd/cli/flag_value.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "shared/util/text.hpp"

namespace taskoro::sshd::cli {
namespace {

constexpr std::uint64_t maxMagnitude = std::uint64_t{1} << 63;  // of a negative int64

std::unexpected<util::Error> syntaxError(std::string_view text) {
  return util::Fail(fmt::format("parsing {:?}: invalid syntax", text));
}

// The base named by the prefix of `digits`, which is consumed.
int takeBase(std::string_view& digits) {
  // "0" alone stays decimal. "0x1f" gives base 16 with "1f" left, and "0x" leaves nothing, which
  // parseInt rejects.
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
      // Any other second character makes the leading 0 an octal marker: "017" is 15, while "08"
      // fails because 8 is not below base 8.
      default:
        digits.remove_prefix(1);
        return 8;
    }
  }
  return 10;
}

// Letters count as 10 to 35 in either case, so 'f' passes in base 16 but not in base 10. Any other
// character gets int's maximum, which exceeds every base.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return std::numeric_limits<int>::max();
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
  for (char c : digits) {
    const int d = digitValue(c);
    if (d >= base) return syntaxError(text);
    // magnitude*base+d stays within 2^63 exactly when magnitude is at most floor((2^63-d)/base),
    // so the magnitude never wraps. Scanning goes on after an overflow, so a bad character later
    // still reports invalid syntax rather than out of range.
    if (magnitude >
        (maxMagnitude - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      overflow = true;
    } else {
      magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  }
  if (overflow || magnitude > (negative ? maxMagnitude : maxMagnitude - 1)) {
    return util::Fail(fmt::format("parsing {:?}: value out of range", text));
  }
  // The unsigned negation wraps modulo 2^64, so a magnitude of 2^63 ("-9223372036854775808")
  // becomes the most negative int64.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

util::Result<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return syntaxError(text);
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> pieces;
  for (const auto piece : util::Split(text, ',')) pieces.emplace_back(util::Trim(piece));
  return pieces;
}

// A piece that trims to nothing, such as the middle of "a, ,b", fails the whole list.
util::Result<config::AlgorithmList> parseAlgorithmList(std::string_view text) {
  config::AlgorithmList list{splitList(text)};
  for (const auto& name : list.Names) {
    if (name.empty()) return util::Fail(fmt::format("parsing {:?}: empty name", text));
  }
  return list;
}

// Names are joined with "," and no spaces, so parseAlgorithmList reads the output back as the same
// list.
std::string formatAlgorithmList(const config::AlgorithmList& list) {
  return fmt::format("{}", fmt::join(list.Names, ","));
}

util::Result<std::vector<util::Cidr>> parseNetworks(std::string_view text) {
  std::vector<util::Cidr> networks;
  if (text.empty()) return networks;
  for (const auto& piece : splitList(text)) {
    auto network = util::Cidr::Parse(piece);
    if (!network) return std::unexpected(network.error());
    networks.push_back(*network);
  }
  return networks;
}

// count ends as the index of the last piece. "10:30:60" gives count 2 and {10,30,60}; "10" gives
// count 0 and {10,100,10}; "10:30" gives count 1 and fails. A fourth piece, an empty piece as in
// "10::60", or trailing characters all fail, and "-1" parses but fails the range check.
util::Result<config::StartupLimits> parseStartupLimits(std::string_view text) {
  std::int64_t numbers[3] = {0, 0, 0};
  std::size_t count = 0;
  for (std::string_view rest = text;; ++count) {
    const auto colon = rest.find(':');
    const auto piece = rest.substr(0, colon);
    if (count == 3) return syntaxError(text);
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), numbers[count]);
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
  if (count == 1) return syntaxError(text);
  if (limits.Start < 1 || limits.Full < limits.Start || limits.Rate < 1 || limits.Rate > 100) {
    return util::Fail(
        fmt::format("parsing {:?}: needs 1 <= start <= full and 1 <= rate <= 100", text));
  }
  return limits;
}

// All three numbers are written, so the one-number form "n" shows as "n:100:n".
std::string formatStartupLimits(const config::StartupLimits& limits) {
  return fmt::format("{}:{}:{}", limits.Start, limits.Rate, limits.Full);
}

}  // namespace taskoro::sshd::cli
