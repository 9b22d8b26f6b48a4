#pragma once
// Values fixed when the program is built; help and version output show them.

#include <string_view>

namespace taskoro::sshd::version {

// The application's name in help and version output.
inline constexpr std::string_view name = "taskoro-git-sshd-go";
inline constexpr std::string_view VERSION = "sshd-1.1.9";
// Source revision the program was built from.
inline constexpr std::string_view GITCOMMIT = "9f4a033";

}  // namespace taskoro::sshd::version
