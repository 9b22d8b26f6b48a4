/*
 * Converts the text columns of a result Row into typed values. Both converters first go through
 * present, which turns an out-of-range index or a NULL column into an error naming the index and
 * the target type.
 */
#include "shared/infrastructure/repository/database/row.hpp"

#include <fmt/format.h>

#include <charconv>

namespace taskoro::repository::database {
namespace {

util::Result<const std::string*> present(const Row& row, std::size_t index, const char* type) {
  if (index >= row.size()) {
    return util::Fail(
        fmt::format("column index {} out of range: result has {} columns", index, row.size()));
  }
  if (!row[index]) {
    return util::Fail(
        fmt::format("column index {}: converting NULL to {} is unsupported", index, type));
  }
  // The pointer aims into the row itself, so it is valid only while the caller's row lives.
  return &*row[index];
}

}  // namespace

util::Result<std::int64_t> Int64Column(const Row& row, std::size_t index) {
  auto text = present(row, index, "int64");
  if (!text) return std::unexpected(text.error());
  const std::string& s = **text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars must consume every character. "12x" stops early, and "", "+5" and " 5" parse
  // nothing, so all of these fail, as does a value outside the int64 range.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return util::Fail(fmt::format("column index {}: converting \"{}\" to int64 failed", index, s));
  }
  return value;
}

util::Result<std::string> TextColumn(const Row& row, std::size_t index) {
  auto text = present(row, index, "string");
  if (!text) return std::unexpected(text.error());
  return **text;
}

}  // namespace taskoro::repository::database
