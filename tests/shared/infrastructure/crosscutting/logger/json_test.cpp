/*
 * Pins the JSON log encoder. AppendString escapes text and repairs invalid UTF-8 byte by byte.
 * AppendValue writes integers, booleans, text, durations and time points, with durations and times
 * given in seconds. CallerText shortens a source path to its last directory and file. EncodeLine
 * puts these pieces together into one line with fixed key order and an optional stack trace.
 */
#include "shared/infrastructure/crosscutting/logger/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "shared/infrastructure/crosscutting/logger/line.hpp"

namespace taskoro::logger {
namespace {

using logger::LogValue;
using namespace std::chrono_literals;

// Appends into an empty buffer, so the result is the quoted string alone and can be compared to
// the expected text.
std::string encodedString(std::string_view text) {
  std::string out;
  logger::AppendString(out, text);
  return out;
}

TEST(AppendString, EscapesExactly) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"plain <&> text", R"("plain <&> text")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"line\nreturn\rtab\t", R"("line\nreturn\rtab\t")"},
      {"\x01\x08\x0c\x1f", R"("\u0001\u0008\u000c\u001f")"},
      {std::string_view("nul\0", 4), R"("nul\u0000")"},
      {"del \x7f", "\"del \x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"replacement \xef\xbf\xbd kept", "\"replacement \xef\xbf\xbd kept\""},
      {"lone \xff", R"("lone \ufffd")"},
      {"stray continuation \x80", R"("stray continuation \ufffd")"},
      {"truncated \xc3", R"("truncated \ufffd")"},
      {"truncated \xe2\x82", R"("truncated \ufffd\ufffd")"},
      {"lead then ascii \xc3"
       "A",
       R"("lead then ascii \ufffdA")"},
      {"overlong \xc0\x80", R"("overlong \ufffd\ufffd")"},
      {"overlong \xe0\x80\x80", R"("overlong \ufffd\ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF \xf4\x90\x80\x80", R"("beyond U+10FFFF \ufffd\ufffd\ufffd\ufffd")"},
      {"largest \xf4\x8f\xbf\xbf", "\"largest \xf4\x8f\xbf\xbf\""},
  };
  // Streams the raw input on failure so the failing case can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(encodedString(c.input), c.expected) << c.input;
  }
}

// Durations are written as seconds in the shortest text that reads back to the same double, and
// never in exponent form: 2500us gives 0.0025, 1ns gives 0.000000001, 2s gives 2. The time
// 1700000000123456789ns comes out as 1700000000.1234567, because a double keeps only about 17
// significant digits.
TEST(AppendValue, WritesNumbersBooleansAndSpans) {
  const struct {
    LogValue value;
    std::string_view expected;
  } cases[] = {
      {logger::ToLogValue(std::int64_t{-42}), "-42"},
      {logger::ToLogValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {logger::ToLogValue(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {logger::ToLogValue(std::uint8_t{255}), "255"},
      {logger::ToLogValue(true), "true"},
      {logger::ToLogValue(false), "false"},
      {logger::ToLogValue("text"), R"("text")"},
      // Spans of time: seconds in the shortest form that reads back to the same double.
      {logger::ToLogValue(2500us), "0.0025"},
      {logger::ToLogValue(1234567ns), "0.001234567"},
      {logger::ToLogValue(1500ms), "1.5"},
      {logger::ToLogValue(1ns), "0.000000001"},
      {logger::ToLogValue(2s), "2"},
      {logger::ToLogValue(0s), "0"},
      {logger::ToLogValue(3h), "10800"},
      {logger::ToLogValue(-1500us), "-0.0015"},
      // Times as seconds since the epoch.
      {logger::ToLogValue(1700000000123456789ns), "1700000000.1234567"},
      {logger::ToLogValue(std::chrono::seconds(1700000000)), "1700000000"},
  };
  for (const auto& c : cases) {
    std::string out;
    logger::AppendValue(out, c.value);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(CallerText, KeepsLastDirectoryAndFile) {
  const struct {
    std::string_view file;
    std::uint_least32_t line;
    std::string_view expected;
  } cases[] = {
      {"/work/main/sshd/server/server.cpp", 12, "server/server.cpp:12"},
      {"sshd/server/server.cpp", 7, "server/server.cpp:7"},
      {"server/server.cpp", 3, "server/server.cpp:3"},
      {"/main.cpp", 4, "/main.cpp:4"},
      {"main.cpp", 5, "main.cpp:5"},
      {"", 0, "undefined"},
      {"main.cpp", 0, "undefined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logger::CallerText(c.file, c.line), c.expected) << c.file;
  }
}

// Checks the key order level, ts, caller, msg, then the fields as appended. A duplicate field key
// is kept twice, with its quote escaped. stacktrace appears only when the optional holds a value,
// and the level name is written in lower case.
TEST(EncodeLine, OrdersKeysAndAddsStackOnlyWhenGiven) {
  const auto time = std::chrono::system_clock::time_point(1700000000123456789ns);
  std::string fields;
  logger::AppendField(fields, "a\"b", logger::ToLogValue(1));
  logger::AppendField(fields, "a\"b", logger::ToLogValue("x"));

  const std::string stack = "main\n\tmain.cpp:1";
  // The caller is taken at this line and the expected text goes through CallerText, so the test
  // still passes when the file's line numbers move.
  const auto caller = std::source_location::current();
  const std::string where = logger::CallerText(caller.file_name(), caller.line());
  EXPECT_EQ(logger::EncodeLine({logger::Level::Warn, time, caller, "m", fields, std::nullopt}),
            R"({"level":"warn","ts":1700000000.1234567,"caller":")" + where +
                R"(","msg":"m","a\"b":1,"a\"b":"x"})" + "\n");
  EXPECT_EQ(logger::EncodeLine({logger::Level::DPanic, time, caller, "m", "", stack}),
            R"({"level":"dpanic","ts":1700000000.1234567,"caller":")" + where +
                R"(","msg":"m","stacktrace":"main\n\tmain.cpp:1"})" + "\n");
}

}  // namespace
}  // namespace taskoro::logger
