/*
 * Checks how a database Row's columns convert to int64 or text, covering the boundaries of int64,
 * NULL, non-numeric and empty text, and an index past the last column. Each result is turned into
 * one line of text so that a single table compares the actual and expected answers, including the
 * exact error messages.
 */
#include "shared/infrastructure/repository/database/row.hpp"

#include <gtest/gtest.h>

namespace taskoro::repository::database {
namespace {

// Formats a conversion result as "error: <message>", "text <value>" or "int <value>". The if
// constexpr picks string concatenation for text and std::to_string for integers.
template <class T>
std::string describe(const util::Result<T>& r) {
  if (!r) return "error: " + r.error().what();
  if constexpr (std::is_same_v<T, std::string>) {
    return "text " + *r;
  } else {
    return "int " + std::to_string(*r);
  }
}

TEST(RowTest, ReadsColumnsAsIntegersOrText) {
  // Seven columns, indexes 0 to 6. Index 2 holds the lowest int64 value, and index 3 holds one
  // more than the highest int64 value, so only index 2 parses. Index 5 is an empty but non-NULL
  // string.
  const Row row = {std::string("42"),
                   std::nullopt,
                   std::string("-9223372036854775808"),
                   std::string("9223372036854775808"),
                   std::string("12abc"),
                   std::string(""),
                   std::string("it's")};
  // Each got value is computed when the table is built, so every conversion runs before any
  // comparison.
  const struct {
    std::string got;
    std::string expected;
  } cases[] = {
      {describe(Int64Column(row, 0)), "int 42"},
      {describe(Int64Column(row, 1)),
       "error: column index 1: converting NULL to int64 is unsupported"},
      {describe(Int64Column(row, 2)), "int -9223372036854775808"},
      {describe(Int64Column(row, 3)),
       "error: column index 3: converting \"9223372036854775808\" to int64 failed"},
      {describe(Int64Column(row, 4)),
       "error: column index 4: converting \"12abc\" to int64 failed"},
      {describe(Int64Column(row, 5)), "error: column index 5: converting \"\" to int64 failed"},
      {describe(Int64Column(row, 7)), "error: column index 7 out of range: result has 7 columns"},
      {describe(TextColumn(row, 0)), "text 42"},
      {describe(TextColumn(row, 5)), "text "},
      {describe(TextColumn(row, 6)), "text it's"},
      {describe(TextColumn(row, 1)),
       "error: column index 1: converting NULL to string is unsupported"},
  };
  // EXPECT rather than ASSERT, so one wrong case still lets the rest be reported.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace taskoro::repository::database
