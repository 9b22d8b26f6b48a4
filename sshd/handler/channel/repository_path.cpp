/*
 * Normalizes "/"-separated paths and joins a root with directory names. Any name that could leave
 * the root is turned away before the join, so only plain elements reach cleanPath.
 */
#include "sshd/handler/channel/repository_path.hpp"

#include <algorithm>

namespace taskoro::sshd::handler::channel {
namespace {

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  // Example "/a/./b/../c": the empty first element and "." are skipped, b is popped by "..", and
  // kept ends as [a, c], giving "/a/c"; relative "../x" keeps its ".." and gives "../x".
  while (!path.empty()) {
    const auto at = path.find('/');
    const auto element = path.substr(0, at);
    path = at == std::string_view::npos ? std::string_view() : path.substr(at + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);  // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string clean = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) clean += '/';
    clean += kept[i];
  }
  // Only a relative input can build an empty string here: "a/.." gives ".", while a rooted one
  // always holds at least "/".
  return clean.empty() ? "." : clean;
}

std::optional<std::string> repositoryPath(std::string_view root,
                                          const std::vector<std::string>& names) {
  if (!std::ranges::all_of(names, [](const std::string& n) { return isPlainName(n); })) {
    return std::nullopt;
  }
  // As with any path join, an empty root adds nothing (no leading "/").
  std::string joined(root);
  for (const auto& name : names) joined += (joined.empty() ? "" : "/") + name;
  return cleanPath(joined);
}

}  // namespace taskoro::sshd::handler::channel
