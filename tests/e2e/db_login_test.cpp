// Logging in against real MariaDB (over TCP) and PostgreSQL (over its Unix socket) servers,
// including a database that goes away and comes back while the daemon runs.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/server_world.hpp"

namespace taskoro::testing {
namespace {

// The disconnect a client gets when its login could not be decided, as OpenSSH's ssh shows it.
constexpr const char* kUnavailable =
    ":11: The service is temporarily unavailable. Please try again later.";

class DbLoginTest : public ServerDaemonTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override { StartServerWorld(GetParam()); }
};

struct LoginCase {
  const char* name;
  bool mallory;
  int exitCode;
  bool authenticated;
  const char* error;
};

TEST_P(DbLoginTest, LoginsAreDecidedByTheStoredRows) {
  const LoginCase cases[] = {
      {"member", false, 1, true, ""},
      {"key of another space", true, 255, false, "user not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Lines("PublicKeyAuthentication").size();
    const auto result = Ssh(c.mallory ? world_->Mallory() : world_->Alice(), World::kSpace);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err << daemon_->Stderr();
    if (c.authenticated) {
      EXPECT_EQ(result.err, kGreeting);
    } else {
      EXPECT_NE(result.err.find("Permission denied"), std::string::npos) << result.err;
    }
    const auto auth = Lines("PublicKeyAuthentication");
    ASSERT_GT(auth.size(), before);
    EXPECT_EQ(auth.back()["authenticated"], c.authenticated);
    EXPECT_EQ(auth.back()["error"], c.error);
  }
  const auto requests = WaitForLines("ChannelRequest", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["user_id"], "alice");
  EXPECT_EQ(requests[0]["exit_code"], 1);
}

// Tests that stop the server get one of their own, so that the tests beside them go on.
class DbOutageTest : public ServerDaemonTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override { StartPrivateServerWorld(GetParam()); }
};

TEST_P(DbOutageTest, DatabaseOutageRefusesLoginsUntilItIsBack) {
  // Fills the daemon's pool with a connection that the outage then breaks.
  ASSERT_EQ(Ssh(world_->Alice(), World::kSpace).exitCode, 1) << daemon_->Stderr();

  ASSERT_TRUE(privateServer_->Stop());
  // Whatever happens below, the server is back for the next test of this binary.
  struct Restart {
    db::PrivateServer* server;
    ~Restart() { (void)server->Start(); }
  } restart{privateServer_};

  const auto refused = Ssh(world_->Alice(), World::kSpace);
  EXPECT_EQ(refused.exitCode, 255) << refused.err;
  EXPECT_NE(refused.err.find(kUnavailable), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("Permission denied"), std::string::npos) << refused.err;
  auto auth = Lines("PublicKeyAuthentication");
  ASSERT_EQ(auth.size(), 2u) << daemon_->Stderr();
  EXPECT_EQ(auth[1]["authenticated"], false);
  const std::string error = auth[1].value("error", "");
  EXPECT_TRUE(error.starts_with("unexpected error: failed to find space: key=SPACE")) << error;
  EXPECT_TRUE(daemon_->Process().Running());

  ASSERT_TRUE(privateServer_->Start());
  const auto back = Ssh(world_->Alice(), World::kSpace);
  EXPECT_EQ(back.exitCode, 1) << back.err << daemon_->Stderr();
  EXPECT_EQ(back.err, kGreeting);
  auth = Lines("PublicKeyAuthentication");
  ASSERT_EQ(auth.size(), 3u);
  EXPECT_EQ(auth[2]["authenticated"], true);
  EXPECT_EQ(auth[2]["error"], "");
}

// A MariaDB server of the test's own that stops answering (SIGSTOP: its sockets still accept)
// while logins come in.
class HangingDbTest : public ServerDaemonTest {
 protected:
  static constexpr int kClients = 4;

  void SetUp() override {
    // Short time-outs keep the test quick; the defaults are the same code with other numbers.
    StartPrivateServerWorld(
        kBackends[0], {"--db-param", "parseTime=true&timeout=1s&readTimeout=1s&writeTimeout=1s"});
  }
};

TEST_F(HangingDbTest, LoginsAreRefusedPromptlyWithTheReasonAndLeaveNoThreadBehind) {
  ASSERT_EQ(Ssh(world_->Alice(), World::kSpace).exitCode, 1) << daemon_->Stderr();
  const pid_t pid = daemon_->Process().Pid();
  ASSERT_EQ(WaitForLines("ChannelRequest", 1).size(), 1u);
  const std::size_t baseline = ThreadsBesidesEngine(pid);

  privateServer_->Signal(SIGSTOP);
  struct Thaw {
    db::PrivateServer* server;
    ~Thaw() { server->Signal(SIGCONT); }
  } thaw{privateServer_};

  std::vector<std::unique_ptr<BackgroundClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<BackgroundClient>(
        SshCommand(port_, World::kSpace, world_->Alice().privatePath), std::vector<std::string>{},
        Work("client" + std::to_string(i))));
  }
  for (auto& client : clients) {
    // Each client is answered within one read time-out, whatever its look-up still waits for.
    EXPECT_EQ(client->Wait(std::chrono::seconds(15)), 255) << client->Err();
    EXPECT_NE(client->Err().find(kUnavailable), std::string::npos) << client->Err();
  }
  // The look-ups given up still end, each with its line.
  const auto auth = WaitForLines("PublicKeyAuthentication", 1u + kClients);
  ASSERT_EQ(auth.size(), 1u + kClients) << daemon_->Stderr();
  for (std::size_t i = 1; i < auth.size(); ++i) {
    EXPECT_EQ(auth[i]["authenticated"], false);
    EXPECT_TRUE(auth[i].value("error", "").starts_with("unexpected error: ")) << auth[i];
  }
  EXPECT_TRUE(
      WaitUntil([&] { return ThreadsBesidesEngine(pid) <= baseline; }, std::chrono::seconds(10)))
      << ThreadsBesidesEngine(pid) << " threads, " << baseline << " before";

  privateServer_->Signal(SIGCONT);
  const auto back = Ssh(world_->Alice(), World::kSpace);
  EXPECT_EQ(back.exitCode, 1) << back.err << daemon_->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Servers, DbLoginTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Servers, DbOutageTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace taskoro::testing
