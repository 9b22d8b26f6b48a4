#pragma once
// Writes one "ChannelRequest" line for every channel request it serves, with what the wrapped
// handler recorded on its LoggingChannel.

#include <memory>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/server/handler.hpp"

namespace taskoro::sshd::middleware {

class LoggingChannelRequest {
 public:
  explicit LoggingChannelRequest(std::shared_ptr<logger::Logger> logger)
      : logger_(std::move(logger)) {}

  // `next` served with a LoggingChannel in place of the channel, and the line written on every
  // way out, once `next` has returned.
  server::ChannelRequestHandlerPtr Handler(server::ChannelRequestHandlerPtr next) const;

 private:
  std::shared_ptr<logger::Logger> logger_;
};

server::ChannelRequestMiddleware NewLoggingChannelRequest(std::shared_ptr<logger::Logger> logger);

}  // namespace taskoro::sshd::middleware
