/*
 * Drives the database-backed repositories against live MySQL and PostgreSQL servers that fail in
 * different ways: stopped, slow to answer, connections killed by the server, a wrong password,
 * several socket settings and a small pool shared by threads. DbFailuresTest loads the fixture
 * rows into a shared server before each case. DbOutageTest takes a private server instead, because
 * it stops that server. Each case opens its own DB from a copied config and changes only the
 * fields it tests. Two SQLite cases check when a missing or unnamed database file is reported.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "shared/infrastructure/repository/enterprise_space_repository_on_db.hpp"
#include "shared/infrastructure/repository/git_repository_repository_on_db.hpp"
#include "shared/infrastructure/repository/project_user_repository_on_db.hpp"
#include "shared/infrastructure/repository/remote_address_repository_on_db.hpp"
#include "shared/infrastructure/repository/space_repository_on_db.hpp"
#include "shared/infrastructure/repository/user_repository_on_db.hpp"
#include "tests/shared/infrastructure/repository/backends.hpp"
#include "tests/shared/infrastructure/repository/fixture_rows.hpp"

namespace taskoro::repository {
namespace {

namespace db = testing::db;
using model::ProjectID;
using model::SpaceId;
using testing::Backend;
using testing::FixtureRows;
using testing::Name;
using testing::Open;
using testing::Prepare;
using testing::ServerOf;

// The error text of a failed look-up, or what it found.
template <class T>
std::string errorOf(const util::Result<T>& r) {
  // On success the found value itself is not shown, only "no error".
  return r ? "no error" : r.error().what();
}

// Parameterised by backend, so every case runs once against each server listed in the
// instantiation below.
class DbFailuresTest : public ::testing::TestWithParam<Backend> {
 protected:
  // ServerOf yields a server shared with the other cases, so cases of this class must leave it
  // running.
  void SetUp() override {
    auto server = ServerOf(GetParam());
    ASSERT_TRUE(server) << server.error().what();
    prepare(**server);
  }

  // Loads FixtureRows into the server and keeps the resulting config. server_ must be set first,
  // since later cases reach the server through it.
  void prepare(db::DatabaseServer& server) {
    server_ = &server;
    auto config = Prepare(server, GetParam(), FixtureRows());
    ASSERT_TRUE(config) << config.error().what();
    config_ = *config;
  }

  // Returns nullptr on failure after recording it, so the caller's ASSERT_TRUE(db) ends that case.
  std::shared_ptr<database::DB> open(const model::DatabaseConfig& config) {
    auto db = Open(config);
    EXPECT_TRUE(db) << db.error().what();
    return db ? *db : nullptr;
  }

  db::DatabaseServer* server_ = nullptr;
  model::DatabaseConfig config_;
};

// Cases that stop the server, on one of their own, so that the cases running beside them are not
// disturbed.
class DbOutageTest : public DbFailuresTest {
 protected:
  // A private server replaces the shared one, so stopping it cannot break cases running at the
  // same time.
  void SetUp() override {
    auto server = PrivateServerOf(GetParam());
    ASSERT_TRUE(server) << server.error().what();
    private_ = *server;
    prepare(*private_);
  }

  // Restarts the server even after a case that failed before it stopped the server.
  void TearDown() override {
    // A test that stopped the server leaves it running for the next.
    if (private_ != nullptr) {
      ASSERT_TRUE(private_->Start());
    }
  }

  db::PrivateServer* private_ = nullptr;
};

// While the server is down, every repository wraps the client's failure behind its own prefix.
// Once the server is back, the same DB answers again without being reopened.
TEST_P(DbOutageTest, StoppedServerGivesWrappedErrorsUntilItIsBack) {
  ASSERT_TRUE(private_->Stop());
  auto db = open(config_);  // opening makes no connection, so it works with the server down
  ASSERT_TRUE(db);
  // Each call opens its repository from the same DB. The expected prefix shows the arguments,
  // except the fingerprint, which the user repository prints as ****.
  const struct {
    std::function<std::string()> call;
    std::string prefix;
  } cases[] = {
      {[&] { return errorOf(NewSpaceRepositoryOnDB(db)->FindBySpaceKey("demo")); },
       "failed to find space: key=demo: "},
      {[&] { return errorOf(NewEnterpriseSpaceRepositoryOnDB(db)->GetOnlyOnce()); },
       "failed to get space: "},
      {[&] { return errorOf(NewUserRepositoryOnDB(db)->FindByFingerprint(SpaceId(1), "01:aa")); },
       "failed to find project user: spaceID=1, fingerprint=****: "},
      {[&] { return errorOf(NewRemoteAddressRepositoryOnDB(db)->FindBySpaceId(SpaceId(1))); },
       "failed to find remote address: id=1: "},
      {[&] {
         return errorOf(NewGitRepositoryRepositoryOnDB(db)->FindByProjectKeyAndRepoName(
             SpaceId(1), "PROJ", "app"));
       },
       "failed to find git repository: spaceID=1, projectKey=PROJ, repoName=app: "},
      {[&] {
         return errorOf(NewProjectUserRepositoryOnDB(db)->FindByProjectIDAndUserID(
             SpaceId(1), ProjectID(100), "alice"));
       },
       "failed to find project user: spaceID=1, projectID=100, userID=alice: "},
  };
  // Each text must start with the prefix and carry more after it, which is the client's own
  // message. It must contain neither the fingerprint nor the password from the config.
  for (const auto& c : cases) {
    const std::string text = c.call();
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_GT(text.size(), c.prefix.size()) << "the client's text follows: " << text;
    EXPECT_EQ(text.find("01:aa"), std::string::npos) << text;
    EXPECT_EQ(text.find(config_.Password), std::string::npos) << text;
  }

  // The kind Unavailable separates a failed look-up from a look-up that ran and found no row.
  const auto failed = NewSpaceRepositoryOnDB(db)->FindBySpaceKey("demo");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), util::Error::Kind::Unavailable) << "a failure, not no row";

  // After the restart the lookup must find the space "demo", so the pool gets a working connection
  // again.
  ASSERT_TRUE(private_->Start());
  auto space = NewSpaceRepositoryOnDB(db)->FindBySpaceKey("demo");
  ASSERT_TRUE(space) << space.error().what();
  EXPECT_TRUE(*space);
}

// A server that takes longer than the read time-out to answer fails the statement instead of
// holding its caller, and the connection that waited is not used again.
TEST_P(DbFailuresTest, AnAnswerLaterThanTheReadTimeoutFailsTheStatement) {
  // The one-second read time-out is passed through the Parameter string. The sleep below takes
  // three seconds.
  auto config = config_;
  config.Parameter = "readTimeout=1s";
  auto db = open(config);
  ASSERT_TRUE(db);
  // DbFailuresTest is instantiated only with MysqlTcp and PostgresTcp, so any other parameter here
  // is PostgreSQL.
  const char* slow = GetParam() == Backend::MysqlTcp ? "SELECT SLEEP(3)" : "SELECT pg_sleep(3)";

  const auto late = db->Query(slow);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), util::Error::Kind::Unavailable);
  // Zero open connections shows that the connection that timed out was closed instead of going
  // back to the pool.
  EXPECT_EQ(db->Stats().OpenConnections, 0) << "the connection that timed out is dropped";

  // This lookup then has to run on a fresh connection.
  auto space = NewSpaceRepositoryOnDB(db)->FindBySpaceKey("demo");
  ASSERT_TRUE(space) << space.error().what();
  EXPECT_TRUE(*space);
}

// Records the server-side id of the pooled connection, has the server kill its client connections,
// and expects the next lookup to succeed without reporting an error. A different id afterwards
// proves that a new connection was used.
TEST_P(DbFailuresTest, ConnectionKilledByTheServerIsReplacedWithoutAnError) {
  auto db = open(config_);
  ASSERT_TRUE(db);
  const bool mysql = config_.DriverName == "mysql";
  const std::string whoAmI = mysql ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()";
  auto before = db->QueryRow(whoAmI);
  ASSERT_TRUE(before && *before) << errorOf(before);

  // Uses server_, the shared server loaded in SetUp.
  ASSERT_TRUE(server_->KillClientConnections());
  auto space = NewSpaceRepositoryOnDB(db)->FindBySpaceKey("demo");
  ASSERT_TRUE(space) << space.error().what();
  EXPECT_TRUE(*space);
  auto after = db->QueryRow(whoAmI);
  ASSERT_TRUE(after && *after) << errorOf(after);
  // Column 0 of each single row holds the connection id.
  EXPECT_NE((**before)[0], (**after)[0]) << "the statement ran on a new connection";
  // Exactly one connection remains: the dead one was discarded and not counted.
  EXPECT_EQ(db->Stats().OpenConnections, 1);
}

// Opening succeeds because it does not connect. The wrong password shows up only at the first
// lookup, wrapped with the space prefix and without the password text.
TEST_P(DbFailuresTest, WrongPasswordFailsWithTheClientsTextAndWithoutThePassword) {
  auto config = config_;
  config.Password = "not-the-password";
  auto db = open(config);
  ASSERT_TRUE(db);
  const std::string text = errorOf(NewSpaceRepositoryOnDB(db)->FindBySpaceKey("demo"));
  EXPECT_TRUE(text.starts_with("failed to find space: key=demo: ")) << text;
  EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;
}

// Each case changes protocol, host and port together, and every one must still reach the fixture
// space "demo". "UNIX" in capitals and the empty protocol both fall back to TCP.
TEST_P(DbFailuresTest, ProtocolOtherThanLowerCaseUnixMeansTcp) {
  const auto& conn = server_->Connection();
  const struct {
    std::string protocol;
    std::string hostname;
    std::int64_t port;
  } cases[] = {
      {"tcp", conn.host, conn.port},
      {"", conn.host, conn.port},
      {"UNIX", conn.host, conn.port},
      // Not the client library's default socket, which this server does not use.
      {"tcp", "localhost", conn.port},
      // Over the socket the port plays no part.
      {"unix", conn.socket, 1},
  };
  for (const auto& c : cases) {
    auto config = config_;
    config.Protocol = c.protocol;
    config.Hostname = c.hostname;
    config.Port = c.port;
    auto db = open(config);
    ASSERT_TRUE(db);
    auto space = NewSpaceRepositoryOnDB(db)->FindBySpaceKey("demo");
    EXPECT_TRUE(space && *space) << "protocol '" << c.protocol << "': " << errorOf(space);
  }
}

// Six threads each run 50 lookups, 300 in all, through a pool capped at two open connections.
// Every lookup must succeed, so threads wait for a connection instead of failing.
TEST_P(DbFailuresTest, ManyThreadsShareASmallPool) {
  auto config = config_;
  config.MaxOpenConns = 2;
  // Set above the open limit on purpose, so that the Idle check below shows the limit was lowered.
  config.MaxIdleConns = 50;
  auto db = open(config);
  ASSERT_TRUE(db);
  auto spaces = NewSpaceRepositoryOnDB(db);
  std::atomic<int> found = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto space = spaces->FindBySpaceKey("demo");
        // The bool is added as 0 or 1. The atomic counter keeps the concurrent increments from
        // being lost.
        found += space && *space;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, 6 * 50);
  EXPECT_LE(db->Stats().OpenConnections, 2);
  EXPECT_LE(db->Stats().Idle, 2) << "the idle limit is lowered to the open limit";
}

// Only the TCP backends are listed, and Name turns each into the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Servers, DbFailuresTest,
                         ::testing::Values(Backend::MysqlTcp, Backend::PostgresTcp),
                         [](const auto& info) { return Name(info.param); });
// The outage cases run on the same two TCP backends, each against its private server.
INSTANTIATE_TEST_SUITE_P(Servers, DbOutageTest,
                         ::testing::Values(Backend::MysqlTcp, Backend::PostgresTcp),
                         [](const auto& info) { return Name(info.param); });

// NewSqliteDB accepts a path whose directory does not exist. The failure appears at the first
// lookup, with the path in the client's text.
TEST(SqliteFailuresTest, MissingFileFailsAtTheFirstLookUp) {
  model::DatabaseConfig config;
  config.DriverName = "sqlite3";
  config.Name = "/nonexistent/taskoro.db";
  auto db = database::NewSqliteDB(config);
  ASSERT_TRUE(db) << db.error().what();
  const std::string text = errorOf(NewSpaceRepositoryOnDB(*db)->FindBySpaceKey("demo"));
  EXPECT_TRUE(text.starts_with("failed to find space: key=demo: ")) << text;
  EXPECT_NE(text.find("/nonexistent/taskoro.db"), std::string::npos) << text;
}

// With no database Name set, opening fails straight away. The message is compared whole, so the
// driver name must come before the cause.
TEST(OpenFailuresTest, NamesTheDriverBeforeTheCause) {
  model::DatabaseConfig config;
  config.DriverName = "sqlite3";
  auto db = database::NewSqliteDB(config);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().what(),
            "occurred error to open sqlite3 db connection. no database file named");
}

}  // namespace
}  // namespace taskoro::repository
