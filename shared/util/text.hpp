#pragma once
// Cutting text into pieces.

#include <string_view>
#include <vector>

namespace taskoro::util {

// The pieces of `text` between every `sep`, empty ones included: "a,,b" gives "a", "", "b".
std::vector<std::string_view> Split(std::string_view text, char sep);

// `text` without the leading and trailing characters found in `chars` (white space by default).
std::string_view Trim(std::string_view text, std::string_view chars = " \t\r\n\v\f");

}  // namespace taskoro::util
