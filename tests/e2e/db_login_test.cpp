// Logging in against real MariaDB (over TCP) and PostgreSQL (over its Unix socket) servers,
// including a database that goes away and comes back while the daemon runs.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/server_world.hpp"

namespace taskoro::testing {
namespace {

namespace db = testsupport::db;

constexpr const char* kGreeting =
    "Hi alice! You've successfully authenticated, but Taskoro does not provide shell access.\r\n";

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

TEST_P(DbLoginTest, DatabaseOutageRefusesLoginsUntilItIsBack) {
  // Fills the daemon's pool with a connection that the outage then breaks.
  ASSERT_EQ(Ssh(world_->Alice(), World::kSpace).exitCode, 1) << daemon_->Stderr();

  ASSERT_TRUE(server_->Stop());
  // Whatever happens below, the server is back for the next test of this binary.
  struct Restart {
    db::DatabaseServer* server;
    ~Restart() { (void)server->Start(); }
  } restart{server_};

  const auto refused = Ssh(world_->Alice(), World::kSpace);
  EXPECT_EQ(refused.exitCode, 255) << refused.err;
  auto auth = Lines("PublicKeyAuthentication");
  ASSERT_EQ(auth.size(), 2u) << daemon_->Stderr();
  EXPECT_EQ(auth[1]["authenticated"], false);
  const std::string error = auth[1].value("error", "");
  EXPECT_TRUE(error.starts_with("unexpected error: failed to find space: key=SPACE")) << error;
  EXPECT_TRUE(daemon_->Process().Running());

  ASSERT_TRUE(server_->Start());
  const auto back = Ssh(world_->Alice(), World::kSpace);
  EXPECT_EQ(back.exitCode, 1) << back.err << daemon_->Stderr();
  EXPECT_EQ(back.err, kGreeting);
  auth = Lines("PublicKeyAuthentication");
  ASSERT_EQ(auth.size(), 3u);
  EXPECT_EQ(auth[2]["authenticated"], true);
  EXPECT_EQ(auth[2]["error"], "");
}

INSTANTIATE_TEST_SUITE_P(Servers, DbLoginTest, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace taskoro::testing
