/*
 * Each getter returns a copy of its public field, so assigning a field before a call changes what
 * the code under test sees from that call on.
 */
#pragma once
// SshConnMetadata with plain fields that a test fills in.

#include <optional>
#include <string>

#include "sshd/transport/transport.hpp"

namespace taskoro::testing {

class FakeSshConnMetadata : public sshd::transport::SshConnMetadata {
 public:
  std::string user = "demo";
  // A fixed 32-byte session identifier keeps outputs derived from it the same in every run.
  std::string sessionID = std::string(32, '\x5a');
  std::string clientVersion = "SSH-2.0-OpenSSH_9.2p1";
  std::string serverVersion = "SSH-2.0-Taskoro_2.0";
  std::string remoteAddr = "192.0.2.7:50022";
  std::string localAddr = "192.0.2.1:22";
  // The default is a completed handshake with one negotiated algorithm name; setting nullopt makes
  // Handshake() report none.
  std::optional<sshd::transport::HandshakeState> handshake =
      sshd::transport::HandshakeState{sshd::transport::NegotiatedAlgorithms{"curve25519-sha256"}};

  std::string User() const override { return user; }
  std::string SessionID() const override { return sessionID; }
  std::string ClientVersion() const override { return clientVersion; }
  std::string ServerVersion() const override { return serverVersion; }
  std::string RemoteAddr() const override { return remoteAddr; }
  std::string LocalAddr() const override { return localAddr; }
  std::optional<sshd::transport::HandshakeState> Handshake() const override { return handshake; }
};

}  // namespace taskoro::testing
