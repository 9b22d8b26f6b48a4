#pragma once
// Facts about one connection. Written by the handshake thread before the connection is handed
// out (the user name also during authentication, before each callback); only read afterwards.

#include <string>

#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::transport {

class ConnMetadata final : public SshConnMetadata {
 public:
  std::string User() const override { return user; }
  std::string SessionID() const override { return sessionID; }
  std::string ClientVersion() const override { return clientVersion; }
  std::string ServerVersion() const override { return serverVersion; }
  std::string RemoteAddr() const override { return remoteAddr; }
  std::string LocalAddr() const override { return localAddr; }
  std::optional<HandshakeState> Handshake() const override {
    HandshakeState state;
    if (!kex.empty()) state.Algorithms = NegotiatedAlgorithms{kex};
    return state;
  }

  std::string user;
  std::string sessionID;
  std::string clientVersion;
  std::string serverVersion;
  std::string remoteAddr;
  std::string localAddr;
  std::string kex;  // empty until the key exchange finished
};

}  // namespace taskoro::sshd::transport
