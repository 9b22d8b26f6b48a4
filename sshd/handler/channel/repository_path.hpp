#pragma once
// Where a repository lies on disk: the root of the repository tree joined with the names that
// lead to the repository's directory.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taskoro::sshd::handler::channel {

// The shortest equivalent of a "/"-separated path: repeated separators collapsed, "." elements
// removed, ".." elements resolved ("/.." stays "/"), "." for an empty result.
std::string cleanPath(std::string_view path);

// The cleaned join of `root` and `names`. nullopt unless every name is one plain path element
// (not empty, not "." or "..", no "/"), so the result always lies inside `root`.
std::optional<std::string> repositoryPath(std::string_view root,
                                          const std::vector<std::string>& names);

}  // namespace taskoro::sshd::handler::channel
