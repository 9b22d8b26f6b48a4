/*
 * Wraps a public-key handler so each attempt runs against a LoggingSSHConn. However the attempt
 * leaves, a log line is written and the login result and time are recorded. loginResultOf derives
 * the result from the connection's state after next has decided.
 */
#include "sshd/middleware/logging_public_key.hpp"

#include <chrono>

#include "shared/util/defer.hpp"
#include "sshd/handler/publickey/login_checks.hpp"

namespace taskoro::sshd::middleware {

metrics::LoginResult loginResultOf(const support::LoggingSSHConn& conn) {
  using metrics::LoginResult;
  namespace publickey = handler::publickey;
  // A successful authentication takes precedence over any error. Otherwise the error message is
  // compared with the known refusal messages, and no error or an unrecognised message counts as
  // NotPermitted.
  if (conn.Authenticated()) return LoginResult::Ok;
  const std::string& reason = conn.Err() ? conn.Err()->message() : std::string();
  if (reason == publickey::ErrSpaceNotFound) return LoginResult::UnknownSpace;
  if (reason == publickey::ErrNotAllowedRemoteAddress) return LoginResult::AddressNotAllowed;
  if (reason == publickey::ErrUserNotFound) return LoginResult::UnknownKey;
  if (reason == publickey::ErrUnexpected) return LoginResult::DatabaseError;
  return LoginResult::NotPermitted;
}

server::PublicKeyHandlerPtr LoggingPublicKey::Handler(server::PublicKeyHandlerPtr next) const {
  return std::make_shared<server::PublicKeyHandlerFunc>(
      [logger = logger_, logins = logins_, next = std::move(next)](
          transport::SshConnMetadata& conn, const transport::SshPublicKey& key) {
        const auto start = std::chrono::steady_clock::now();
        auto lconn = support::NewLoggingSSHConn(conn, logger);
        // Runs when the lambda is left, after next->Serve has returned or thrown, so lconn already
        // shows its outcome.
        util::Defer logLine([&] {
          // One timestamp serves both the log and the metric, so the two durations agree.
          const auto now = std::chrono::steady_clock::now();
          logger->Infow("PublicKeyAuthentication", "session_id", lconn.SessionIDStr(),
                        "remote_addr", lconn.RemoteHost(), "space_key", lconn.User(),
                        "client_version", lconn.ClientVersionStr(), "key_type", key.Type, "kex",
                        lconn.Kex(), "authenticated", lconn.Authenticated(), "error", lconn.Error(),
                        "elapsed_time", now - start);
          logins->Decided(loginResultOf(lconn), now - start);
        });
        return next->Serve(lconn, key);
      });
}

server::PublicKeyMiddleware NewLoggingPublicKey(std::shared_ptr<logger::Logger> logger,
                                                std::shared_ptr<metrics::LoginMetrics> logins) {
  return [middleware = LoggingPublicKey(std::move(logger), std::move(logins))](
             server::PublicKeyHandlerPtr next) { return middleware.Handler(std::move(next)); };
}

}  // namespace taskoro::sshd::middleware
