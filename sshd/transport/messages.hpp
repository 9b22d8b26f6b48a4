#pragma once
// What the transport needs to know of a libssh message, read in one place. libssh parses the
// requests it receives; the raw payloads that handlers see are rebuilt from its fields.

#include <optional>
#include <string>

#include "sshd/transport/handles.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::transport {

// Name of the channel type of an open request. libssh drops names it does not know.
std::string ChannelOpenType(ssh_message msg);

struct RequestInfo {
  std::string type;
  bool wantReply = false;
  std::string payload;
};
// A request inside a channel. libssh drops names it does not know ("unknown").
RequestInfo DescribeChannelRequest(ssh_message msg);
// A global request that libssh handed on ("tcpip-forward", "cancel-tcpip-forward").
RequestInfo DescribeGlobalRequest(ssh_message msg);

struct PublicKeyRequest {
  std::string user;
  SshPublicKey key;
  bool verified = false;  // carried a signature that libssh checked
};
// The offered key of a "publickey" authentication request; nullopt when libssh has none.
std::optional<PublicKeyRequest> DescribePublicKeyRequest(ssh_message msg);

}  // namespace taskoro::sshd::transport
