#pragma once
// Connection metadata wrapper on which a public key handler records the outcome of a login,
// for the authentication log line.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::support {

// Splits "host:port" (IPv6 hosts in brackets). No colon: the whole text is the host.
// Malformed text gives two empty parts.
std::pair<std::string, std::string> splitHostPort(const std::string& remoteAddr);

class LoggingSSHConn final : public transport::SshConnMetadata {
 public:
  LoggingSSHConn(transport::SshConnMetadata& conn, std::shared_ptr<logger::Logger> logger)
      : conn_(conn), logger_(std::move(logger)) {}

  std::string User() const override { return conn_.User(); }
  std::string SessionID() const override { return conn_.SessionID(); }
  std::string ClientVersion() const override { return conn_.ClientVersion(); }
  std::string ServerVersion() const override { return conn_.ServerVersion(); }
  std::string RemoteAddr() const override { return conn_.RemoteAddr(); }
  std::string LocalAddr() const override { return conn_.LocalAddr(); }
  std::optional<transport::HandshakeState> Handshake() const override { return conn_.Handshake(); }

  // Session identifier in lower-case hexadecimal.
  std::string SessionIDStr() const;
  // Negotiated key exchange, or "" (with a warning line) when the transport cannot tell.
  std::string Kex() const;
  // Client address without port.
  std::string RemoteHost() const { return splitHostPort(RemoteAddr()).first; }
  std::string ClientVersionStr() const { return ClientVersion(); }

  bool Authenticated() const { return authenticated_; }
  void SetAuthenticated(bool authenticated) { authenticated_ = authenticated; }
  std::string Error() const { return err_ ? err_->what() : std::string(); }
  const std::optional<util::Error>& Err() const { return err_; }
  void SetError(std::optional<util::Error> err) { err_ = std::move(err); }

 private:
  transport::SshConnMetadata& conn_;
  std::shared_ptr<logger::Logger> logger_;
  bool authenticated_ = false;
  std::optional<util::Error> err_;
};

// A wrapper over `conn` that is not authenticated and holds no error.
inline LoggingSSHConn NewLoggingSSHConn(transport::SshConnMetadata& conn,
                                        std::shared_ptr<logger::Logger> logger) {
  return LoggingSSHConn(conn, std::move(logger));
}

}  // namespace taskoro::sshd::support
