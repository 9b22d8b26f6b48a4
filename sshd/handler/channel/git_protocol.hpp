#pragma once
// The variable through which a git client asks for a protocol version ("version=2"). The client
// sets it with an "env" request; the git process of the same channel gets it.

#include <cstddef>
#include <string_view>

namespace taskoro::sshd::handler::channel {

inline constexpr std::string_view GitProtocolEnv = "GIT_PROTOCOL";
inline constexpr std::size_t MaxGitProtocolSize = 256;

// Whether `value` may be handed to git: items of ASCII letters, digits, '=', '.', '_' and '-',
// none empty, separated by ':', at most MaxGitProtocolSize bytes in all.
bool validGitProtocol(std::string_view value);

}  // namespace taskoro::sshd::handler::channel
