#pragma once
// Answers a "shell" request: a greeting that confirms the login and refuses the shell, then exit
// status 1 and the end of the channel.

#include <memory>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/server/handler.hpp"

namespace taskoro::sshd::handler::channel {

inline constexpr char ShellGreeting[] =
    "Hi {}! You've successfully authenticated, but Taskoro does not provide shell access.";

// Answers a shell with the greeting and exit status 1.
server::ChannelRequestHandlerPtr NewShellRequestHandler(std::shared_ptr<logger::Logger> logger);

}  // namespace taskoro::sshd::handler::channel
