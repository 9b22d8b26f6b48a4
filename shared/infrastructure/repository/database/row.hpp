#pragma once
// Statement parameters and result rows as the drivers exchange them with the pool.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared/util/error.hpp"

namespace taskoro::repository::database {

// A positional parameter: text, a 64-bit integer or a boolean.
using Param = std::variant<std::string, std::int64_t, bool>;
using Params = std::vector<Param>;

// Every column is read as text; NULL is an absent value.
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

// Column `index` of `row` as a 64-bit integer; NULL or other text is an error.
util::Result<std::int64_t> Int64Column(const Row& row, std::size_t index);
// Column `index` of `row` as text; NULL is an error.
util::Result<std::string> TextColumn(const Row& row, std::size_t index);

}  // namespace taskoro::repository::database
