/*
 * Tests the text parsers and formatters behind command-line flag values: integers, booleans,
 * durations, comma lists, startup limits and algorithm lists. Each parser returns an expected-like
 * result whose error carries the message compared here, mostly in the form parsing "TEXT": reason,
 * while durations use their own wording. Formatters are checked by round trip: FormatDuration
 * output is parsed back by ParseDuration, formatStartupLimits output by parseStartupLimits, and
 * formatAlgorithmList is compared with the names joined by commas.
 */
#include "sshd/cli/flag_value.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <limits>

#include "shared/util/duration.hpp"

namespace taskoro::sshd::cli {
namespace {

using namespace std::chrono_literals;

// parseInt takes an optional sign, then 0x or 0X for hex, 0o or a leading 0 for octal, 0b for
// binary, and decimal otherwise. The sign goes before the prefix, as in "-0x10" giving -16, and
// the whole int64 range is reachable, including the minimum, whose magnitude fits only as a
// negative.
TEST(ParseIntTest, AcceptsDecimalAndPrefixedBases) {
  const struct {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"017", 15},
      {"00", 0},
      {"0b101", 5},
      {"-0b1", -1},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    const auto got = parseInt(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// "08" fails because 8 is no octal digit after the leading 0, and "0x" because the prefix has no
// digits. Spaces, underscores and fractions are syntax errors, while a value one past either int64
// bound, in any base, reports out of range instead.
TEST(ParseIntTest, RejectsWhatIsNoInteger) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {"abc", R"(parsing "abc": invalid syntax)"},
      {"yes", R"(parsing "yes": invalid syntax)"},
      {"08", R"(parsing "08": invalid syntax)"},
      {"0x", R"(parsing "0x": invalid syntax)"},
      {"0b102", R"(parsing "0b102": invalid syntax)"},
      {"1.5", R"(parsing "1.5": invalid syntax)"},
      {" 1", R"(parsing " 1": invalid syntax)"},
      {"1_000", R"(parsing "1_000": invalid syntax)"},
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
      {"0x10000000000000000", R"(parsing "0x10000000000000000": value out of range)"},
  };
  for (const auto& c : cases) {
    const auto got = parseInt(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().what(), c.want);
  }
}

// Exactly six spellings map to each value. Mixed case such as "tRUE", words such as "yes" and
// "on", and any surrounding space are refused with the same message form.
TEST(ParseBoolTest, AcceptsOnlyTheListedForms) {
  for (std::string text : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(parseBool(text), true) << text;
  }
  for (std::string text : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parseBool(text), false) << text;
  }
  for (std::string text : {"", "yes", "no", "on", "tRUE", "2", " true"}) {
    const auto got = parseBool(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().what(), "parsing \"" + text + "\": invalid syntax");
  }
}

// A duration is an optional sign and then one or more number-and-unit pairs. The units are h, m,
// s, ms, us or either micro sign with s, and ns. A fraction may lack digits on one side, a bare 0
// needs no unit, and digits below a nanosecond are dropped, so "1.0000000001s" reads as exactly
// 1s. The range is that of int64 nanoseconds.
TEST(ParseDurationTest, AcceptsSignedSequencesOfUnits) {
  const struct {
    std::string text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"1m", 1min},
      {"90s", 90s},
      {"1h30m", 90min},
      {"-1.5s", -1500ms},
      {"+5ms", 5ms},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"300us", 300us},
      {"2\u00b5s", 2us},
      {"2\u03bcs", 2us},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"1.0000000001s", 1s},
      {"9223372036854775807ns", std::chrono::nanoseconds::max()},
      {"-9223372036854775808ns", std::chrono::nanoseconds::min()},
  };
  for (const auto& c : cases) {
    const auto got = util::ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().what();
    // Counts are compared because the expected values are already in nanoseconds.
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// Every nonzero number needs a unit, the last one included, as "1h30" shows. The unit is read up
// to the next digit or dot, so "1m-1s" reports unit "m-" and "1 s" reports " s". "3000000h"
// overflows: 3,000,000 × 3600 × 10^9 ns is 1.08 × 10^19, past the int64 maximum of about 9.22 ×
// 10^18.
TEST(ParseDurationTest, RejectsWhatIsNoDuration) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"1m-1s", R"(unknown unit "m-" in duration "1m-1s")"},
      {"90", R"(missing unit in duration "90")"},
      {"1.5", R"(missing unit in duration "1.5")"},
      {"1h30", R"(missing unit in duration "1h30")"},
      {"1d", R"(unknown unit "d" in duration "1d")"},
      {"1 s", R"(unknown unit " s" in duration "1 s")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    const auto got = util::ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().what(), c.want);
  }
}

// Every comma splits, empty fields are kept, and each field is trimmed of spaces, tabs and
// newlines while inner spaces stay. An empty text gives one empty field and a lone comma gives
// two.
TEST(SplitListTest, SplitsAtEveryCommaAndTrims) {
  using List = std::vector<std::string>;
  const struct {
    std::string text;
    List want;
  } cases[] = {
      {"A, B,,C", {"A", "B", "", "C"}}, {"", {""}},      {"single", {"single"}},
      {" a ,\tb\n", {"a", "b"}},        {",", {"", ""}}, {"a b, c", {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitList(c.text), c.want) << c.text;
}

// Seconds are always written once hours or minutes appear, as in "1m0s". Below a second the
// largest fitting unit among ms, µs and ns is used, hours are not folded into days, and zero is
// "0s".
TEST(FormatDurationTest, WritesTheShortestFormParseDurationReads) {
  const struct {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},       {1min, "1m0s"},
      {90s, "1m30s"},    {1h, "1h0m0s"},
      {1500ms, "1.5s"},  {-1500ms, "-1.5s"},
      {1500us, "1.5ms"}, {2us, "2\u00b5s"},
      {5ns, "5ns"},      {26h + 3min + 4s + 5ms, "26h3m4.005s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::FormatDuration(c.d), c.want);
    EXPECT_EQ(util::ParseDuration(c.want), c.d) << c.want;
  }
}

// The form is start:rate:full, and a single number N stands for N:100:N. On a parse failure
// value_or gives a default, so a broken round trip fails the comparison instead of throwing.
TEST(ParseStartupLimitsTest, ReadsOpenSshForms) {
  const struct {
    std::string text;
    config::StartupLimits want;
  } cases[] = {
      {"10:30:100", {.Start = 10, .Rate = 30, .Full = 100}},
      {"1:1:1", {.Start = 1, .Rate = 1, .Full = 1}},
      {"5:100:9", {.Start = 5, .Rate = 100, .Full = 9}},
      {"20", {.Start = 20, .Rate = 100, .Full = 20}},
  };
  for (const auto& c : cases) {
    const auto got = parseStartupLimits(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.text;
    // Formatting must produce text that parses back to the same limits.
    EXPECT_EQ(parseStartupLimits(formatStartupLimits(*got)).value_or(config::StartupLimits{}), *got)
        << c.text;
  }
}

// A wrong field count, an empty field, a space or a plus sign is a syntax error. "0" and
// "-1:30:100" parse but break the range, as do start above full (100:30:10) and a rate of 0 or
// 101.
TEST(ParseStartupLimitsTest, RejectsOtherTextsAndImpossibleLimits) {
  const std::string range = "needs 1 <= start <= full and 1 <= rate <= 100";
  const struct {
    std::string text;
    std::string want;  // after "parsing \"TEXT\": "
  } cases[] = {
      {"", "invalid syntax"},        {"10:30", "invalid syntax"}, {"1:2:3:4", "invalid syntax"},
      {"10::100", "invalid syntax"}, {"a:b:c", "invalid syntax"}, {" 10", "invalid syntax"},
      {"10:30:", "invalid syntax"},  {"+5", "invalid syntax"},    {"0", range},
      {"100:30:10", range},          {"10:0:100", range},         {"10:101:100", range},
      {"-1:30:100", range},
  };
  for (const auto& c : cases) {
    const auto got = parseStartupLimits(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().what(), "parsing \"" + c.text + "\": " + c.want);
  }
}

// Spaces around each name are trimmed and the order is kept as given, not sorted, and formatting
// joins the names with bare commas.
TEST(ParseAlgorithmListTest, ReadsCommaListsInOrder) {
  using List = std::vector<std::string>;
  const struct {
    std::string text;
    List want;
  } cases[] = {
      {"curve25519-sha256", {"curve25519-sha256"}},
      {"mlkem768x25519-sha256, curve25519-sha256 ,ecdh-sha2-nistp256",
       {"mlkem768x25519-sha256", "curve25519-sha256", "ecdh-sha2-nistp256"}},
      {"b,a", {"b", "a"}},
  };
  for (const auto& c : cases) {
    const auto got = parseAlgorithmList(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->Names, c.want) << c.text;
    EXPECT_EQ(formatAlgorithmList(*got), fmt::format("{}", fmt::join(c.want, ",")));
  }
}

// Any name that is empty after trimming is refused, including a blank text and a leading, trailing
// or doubled comma.
TEST(ParseAlgorithmListTest, RefusesEmptyNames) {
  for (const std::string text : {"", " ", "a,,b", "a,", ",a"}) {
    const auto got = parseAlgorithmList(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().what(), "parsing \"" + text + "\": empty name");
  }
}

}  // namespace
}  // namespace taskoro::sshd::cli
