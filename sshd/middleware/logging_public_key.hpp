#pragma once
// Writes one "PublicKeyAuthentication" line for every public-key login attempt, with the outcome
// that the wrapped handler recorded on its LoggingSSHConn, and counts the attempt.

#include <memory>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/metrics/login_metrics.hpp"
#include "sshd/server/handler.hpp"
#include "sshd/support/logging_ssh_conn.hpp"

namespace taskoro::sshd::middleware {

class LoggingPublicKey {
 public:
  LoggingPublicKey(std::shared_ptr<logger::Logger> logger,
                   std::shared_ptr<metrics::LoginMetrics> logins)
      : logger_(std::move(logger)), logins_(std::move(logins)) {}

  // `next` served with a LoggingSSHConn in place of the bare metadata, and the line written on
  // every way out. The decision and the error of `next` pass unchanged.
  server::PublicKeyHandlerPtr Handler(server::PublicKeyHandlerPtr next) const;

 private:
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<metrics::LoginMetrics> logins_;
};

// The result label of a decided login.
metrics::LoginResult loginResultOf(const support::LoggingSSHConn& conn);

server::PublicKeyMiddleware NewLoggingPublicKey(std::shared_ptr<logger::Logger> logger,
                                                std::shared_ptr<metrics::LoginMetrics> logins);

}  // namespace taskoro::sshd::middleware
