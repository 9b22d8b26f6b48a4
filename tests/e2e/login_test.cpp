// Logging in with a public key and the shell greeting, against the built daemon.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_test.hpp"

namespace taskoro::testing {
namespace {

class LoginTest : public DaemonTest {};

TEST_F(LoginTest, ShellRequestIsGreetedWithTheUserIdAndExitStatusOne) {
  StartWorld();
  // The daemon's shell exits with status 1 after printing the greeting, so exit code 1 is the
  // success case here, and stderr must equal kGreeting exactly.
  const auto result = Ssh(world_->Alice(), World::kSpace);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.err, kGreeting);

  // The login line is read at once, while the ChannelRequest line below is awaited with
  // WaitForLines, so the test does not depend on it being logged before ssh exits.
  const auto auth = Lines("PublicKeyAuthentication");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["authenticated"], true);
  EXPECT_EQ(auth[0]["space_key"], World::kSpace);
  EXPECT_EQ(auth[0]["remote_addr"], "127.0.0.1");
  EXPECT_EQ(auth[0]["key_type"], "ssh-ed25519");
  EXPECT_EQ(auth[0]["error"], "");

  const auto requests = WaitForLines("ChannelRequest", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["type"], "shell");
  EXPECT_EQ(requests[0]["user_id"], "alice");
  EXPECT_EQ(requests[0]["exit_code"], 1);
  // The shared session_id ties the channel request to the same connection that the login line
  // describes.
  EXPECT_EQ(requests[0]["session_id"], auth[0]["session_id"]);
}

// ssh asks for a terminal when its own input is one; `script` gives it one. (With -t the
// client itself gives up when the terminal is refused.)
TEST_F(LoginTest, TerminalRequestIsRefusedButTheShellIsStillGreeted) {
  StartWorld();
  // script -c takes one command string, so the ssh words are joined with spaces; -q silences
  // script, -e passes on ssh's exit status and /dev/null discards the typescript.
  std::string ssh;
  for (const auto& word : SshCommand(port_, World::kSpace, world_->Alice().privatePath)) {
    ssh += word + " ";
  }
  const auto result = RunCommand({"script", "-qec", ssh, "/dev/null"});
  EXPECT_EQ(result.exitCode, 1);
  // Under script both the refusal notice and the greeting reach the pseudo-terminal, so they are
  // looked for in out rather than err.
  EXPECT_NE(result.out.find("PTY allocation request failed"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Hi alice!"), std::string::npos) << result.out;
  EXPECT_EQ(WaitForLines("ChannelRequest", 1).size(), 1u);
}

struct Refusal {
  const char* name;
  const char* user;
  int key;  // 0 alice, 1 mallory
  const char* sql;
  const char* error;
};

class RefusalTest : public DaemonTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, LoginIsRefusedAndTheReasonLogged) {
  StartWorld();
  // Only the first character is tested, so Exec runs just for the cases that carry statements.
  if (*GetParam().sql != '\0') world_->Db().Exec(GetParam().sql);
  const auto& key = GetParam().key == 0 ? world_->Alice() : world_->Mallory();
  const auto result = Ssh(key, GetParam().user);
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_NE(result.err.find("Permission denied"), std::string::npos) << result.err;
  const auto auth = Lines("PublicKeyAuthentication");
  // Only the last PublicKeyAuthentication line is judged, which allows for more than one attempt
  // being logged for the connection.
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(auth.back()["authenticated"], false);
  EXPECT_EQ(auth.back()["error"], GetParam().error);
  // A refused login never gets as far as a channel, so no ChannelRequest line may appear.
  EXPECT_TRUE(Lines("ChannelRequest").empty());
}

// Only an unknown space yields "space not found"; a key from another space, a disabled user and a
// role that is not admitted all yield the same "user not found".
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(
        Refusal{"UnknownSpace", "NOSUCH", 0, "", "space not found"},
        Refusal{"KeyOfAnotherSpace", "SPACE", 1, "", "user not found"},
        Refusal{"DisabledUser", "SPACE", 0, "UPDATE users SET disabled = 1 WHERE id = 10;",
                "user not found"},
        Refusal{"RoleNotAdmitted", "SPACE", 0, "UPDATE users SET role_type = 1 WHERE id = 10;",
                "user not found"},
        Refusal{
            "AddressOutsideAllowList", "SPACE", 0,
            "INSERT INTO space_ip_restriction (space_id, enabled) VALUES (1, 1);"
            "INSERT INTO remote_address (space_id, ip_address, mask) VALUES (1, '10.0.0.0', '8');",
            "not allowed remote address"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LoginTest, AddressInsideAllowListIsAdmitted) {
  StartWorld();
  world_->Db().Exec(
      "INSERT INTO space_ip_restriction (space_id, enabled) VALUES (1, 1);"
      "INSERT INTO remote_address (space_id, ip_address, mask) VALUES (1, '127.0.0.0', '8');");
  EXPECT_EQ(Ssh(world_->Alice(), World::kSpace).exitCode, 1);
}

TEST_F(LoginTest, EnterpriseEditionIgnoresTheUserNameAndCarriesTheStoredSpaceKey) {
  StartWorld(nullptr, /*enterprise=*/true);
  const auto result = Ssh(world_->Alice(), "anybody");
  EXPECT_EQ(result.exitCode, 1) << result.err;
  const auto auth = Lines("PublicKeyAuthentication");
  ASSERT_EQ(auth.size(), 1u);
  // The login line keeps the user name as typed, while the channel request below carries
  // World::kSpace instead.
  EXPECT_EQ(auth[0]["space_key"], "anybody");
  const auto requests = WaitForLines("ChannelRequest", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["space_key"], World::kSpace);
}

}  // namespace
}  // namespace taskoro::testing
