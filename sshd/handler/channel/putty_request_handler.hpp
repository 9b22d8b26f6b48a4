#pragma once
// Refuses the request it is given and leaves the channel open. Offered for wiring; no request
// type is mapped to it.

#include <memory>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/server/handler.hpp"

namespace taskoro::sshd::handler::channel {

server::ChannelRequestHandlerPtr NewPuttyRequestHandler(std::shared_ptr<logger::Logger> logger);

}  // namespace taskoro::sshd::handler::channel
