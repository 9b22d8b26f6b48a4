#include "sshd/middleware/logging_public_key.hpp"

#include <chrono>

#include "sshd/support/defer.hpp"
#include "sshd/support/logging_ssh_conn.hpp"

namespace taskoro::sshd::middleware {

server::PublicKeyHandlerPtr LoggingPublicKey::Handler(server::PublicKeyHandlerPtr next) const {
  return std::make_shared<server::PublicKeyHandlerFunc>(
      [logger = logger_, next = std::move(next)](transport::SshConnMetadata& conn,
                                                 const transport::SshPublicKey& key) {
        const auto start = std::chrono::steady_clock::now();
        auto lconn = support::NewLoggingSSHConn(conn, logger);
        support::Defer logLine([&] {
          const auto now = std::chrono::steady_clock::now();
          logger->Infow("PublicKeyAuthentication", "session_id", lconn.SessionIDStr(),
                        "remote_addr", lconn.RemoteHost(), "space_key", lconn.User(),
                        "client_version", lconn.ClientVersionStr(), "key_type", key.Type, "kex",
                        lconn.Kex(), "authenticated", lconn.Authenticated(), "error", lconn.Error(),
                        "elapsed_time", now - start);
        });
        return next->Serve(lconn, key);
      });
}

server::PublicKeyMiddleware NewLoggingPublicKey(std::shared_ptr<logger::Logger> logger) {
  return [middleware = LoggingPublicKey(std::move(logger))](server::PublicKeyHandlerPtr next) {
    return middleware.Handler(std::move(next));
  };
}

}  // namespace taskoro::sshd::middleware
