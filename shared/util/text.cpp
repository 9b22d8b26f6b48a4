/*
 * Splitting and trimming return views into the text they are given, so the text must outlive the
 * results.
 */
#include "shared/util/text.hpp"

namespace taskoro::util {

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(sep);
    // The last piece is taken when find returns npos: "a," gives "a" and "", and "" gives one
    // empty piece.
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string_view Trim(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  // Text made only of the characters in `chars` trims to an empty view.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

}  // namespace taskoro::util
