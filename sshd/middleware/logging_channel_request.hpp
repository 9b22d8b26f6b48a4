#pragma once
// Writes one "ChannelRequest" line for every channel request it serves, with the record the
// wrapped handler reports and the bytes its LoggingChannel counted, and counts every exec
// request as a git command.

#include <memory>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/metrics/git_metrics.hpp"
#include "sshd/server/handler.hpp"
#include "sshd/support/logging_channel.hpp"

namespace taskoro::sshd::middleware {

class LoggingChannelRequest {
 public:
  LoggingChannelRequest(std::shared_ptr<logger::Logger> logger,
                        std::shared_ptr<metrics::GitMetrics> gitCommands)
      : logger_(std::move(logger)), gitCommands_(std::move(gitCommands)) {}

  // `next` served with a LoggingChannel in place of the channel, and the line written once
  // `next` has served the request to its end.
  server::ChannelRequestHandlerPtr Handler(server::ChannelRequestHandlerPtr next) const;

 private:
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<metrics::GitMetrics> gitCommands_;
};

// How the metrics count a request's outcome.
metrics::GitOutcome gitOutcomeOf(server::RequestOutcome outcome);

server::ChannelRequestMiddleware NewLoggingChannelRequest(
    std::shared_ptr<logger::Logger> logger, std::shared_ptr<metrics::GitMetrics> gitCommands);

}  // namespace taskoro::sshd::middleware
