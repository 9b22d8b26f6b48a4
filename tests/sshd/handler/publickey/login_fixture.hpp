#pragma once
// What the public key handler tests share: mocked repositories, a connection under
// authentication, and a call of a handler through the logging wrapper.

#include <gmock/gmock.h>

#include <memory>
#include <string>

#include "sshd/server/handler.hpp"
#include "sshd/support/logging_ssh_conn.hpp"
#include "tests/support/fakes/fake_ssh_conn_metadata.hpp"
#include "tests/support/fakes/mock_repositories.hpp"
#include "tests/support/recording_logger.hpp"

namespace taskoro::sshd::handler::publickey {

using ::testing::Return;
using ::testing::StrictMock;

// An ed25519 key and the fingerprint that ssh-keygen -l -E md5 gives it.
inline const transport::SshPublicKey kKey{
    "ssh-ed25519",
    std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) +
        std::string("\x90\xba\x01\x06\x28\x3b\xf3\xdc\x60\x71\x32\x29\x1f\x6d\x60\x13\x1f\x11\x37"
                    "\xb9\x70\x18\x00\xa5\x4e\x94\x98\xb0\x98\xe4\x4e\xd0",
                    32)};
inline const std::string kFingerprint = "fa:f9:68:92:93:ab:97:d6:60:81:d5:b1:55:f8:c1:c3";

inline const model::Space kSpace{model::SpaceId(123), "DEMO"};

// The outcome of one login as the handler left it.
struct LoginOutcome {
  util::Result<transport::SessionPermissions> result;
  bool authenticated;
  std::string error;
};

class LoginTest : public ::testing::Test {
 protected:
  // Serves `handler` with the logging wrapper over `meta`, as the middleware does.
  LoginOutcome serve(server::PublicKeyHandler& handler) {
    auto lconn = support::NewLoggingSSHConn(meta, logger);
    auto result = handler.Serve(lconn, kKey);
    return {std::move(result), lconn.Authenticated(), lconn.Error()};
  }

  std::shared_ptr<testing::RecordingLogger> logger = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<StrictMock<testing::MockRemoteAddressRepository>> remoteAddresses =
      std::make_shared<StrictMock<testing::MockRemoteAddressRepository>>();
  std::shared_ptr<StrictMock<testing::MockUserRepository>> users =
      std::make_shared<StrictMock<testing::MockUserRepository>>();
  testing::FakeSshConnMetadata meta;
};

}  // namespace taskoro::sshd::handler::publickey
