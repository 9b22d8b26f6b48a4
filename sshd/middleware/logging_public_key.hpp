#pragma once
// Writes one "PublicKeyAuthentication" line for every public-key login attempt, with the outcome
// that the wrapped handler recorded on its LoggingSSHConn.

#include <memory>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/server/handler.hpp"

namespace taskoro::sshd::middleware {

class LoggingPublicKey {
 public:
  explicit LoggingPublicKey(std::shared_ptr<logger::Logger> logger) : logger_(std::move(logger)) {}

  // `next` served with a LoggingSSHConn in place of the bare metadata, and the line written on
  // every way out. The decision and the error of `next` pass unchanged.
  server::PublicKeyHandlerPtr Handler(server::PublicKeyHandlerPtr next) const;

 private:
  std::shared_ptr<logger::Logger> logger_;
};

server::PublicKeyMiddleware NewLoggingPublicKey(std::shared_ptr<logger::Logger> logger);

}  // namespace taskoro::sshd::middleware
