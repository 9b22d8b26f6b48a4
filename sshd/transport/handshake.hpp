#pragma once
// The server handshake on an accepted socket, run on the caller's thread: version and key
// exchange, then public-key authentication. On success the session moves to a connection
// thread of its own.

#include <memory>

#include "sshd/transport/handles.hpp"
#include "sshd/transport/metadata.hpp"

namespace taskoro::sshd::transport {

// What a successful handshake leaves: the session and what is known of the connection.
struct LoggedIn {
  SessionPtr session;
  std::shared_ptr<ConnMetadata> metadata;
  SessionPermissions permissions;
};

// The error of a login that `bounds` ended.
inline constexpr const char* kLoginTimeExceeded = "login time limit exceeded";
inline constexpr const char* kLoginCut = "login cut short by the server's stop";

// `remoteAddr` is the client's address for the metadata: the peer's, or the one a balancer
// named.
Result<LoggedIn> Handshake(int fd, const std::string& remoteAddr, const ServerConfig& config,
                           const LoginBounds& bounds);

}  // namespace taskoro::sshd::transport
