/*
 * Tests the connection pool against an in-memory FakeServer. Its connections count themselves, can
 * hold each statement at a gate until the test opens it, and can be ended as a server restart
 * would end them. Closing the gate freezes statements while still on their connections, so open
 * and idle limits, waiting for a free connection, lifetimes on a FakeClock, one retry after a
 * broken reused connection, Close and the wait limit can be observed. runOn returns the number of
 * the connection a statement ran on, counted from 1, which shows whether a connection was reused.
 */
#include "shared/infrastructure/repository/database/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/wait.hpp"

namespace taskoro::repository::database {
namespace {

using namespace std::chrono_literals;

// A database server in memory: counts connections, can hold statements at a gate, and can end
// connections the way a server restart or KILL does.
struct FakeServer {
  std::mutex mu;
  std::condition_variable cv;
  // Connections made so far; also the number the next one gets, minus one.
  int connects = 0;
  // Connections not yet destroyed, and the highest that count has reached.
  int open = 0;
  int peak = 0;
  // Statements received, failed ones included.
  int queries = 0;
  int held = 0;  // statements waiting at the gate
  bool gateOpen = true;
  bool refuse = false;  // new connections fail
  int killedBelow = 0;  // connections with a lower number are gone
  bool syntaxError = false;

  // Each call of the returned Connector opens one FakeConnection.
  Connector connector();

  void closeGate() {
    std::lock_guard lock(mu);
    gateOpen = false;
  }
  void openGate() {
    std::lock_guard lock(mu);
    gateOpen = true;
    cv.notify_all();
  }
  void waitHeld(int n) {
    std::unique_lock lock(mu);
    // Waits for exactly n statements at the gate.
    cv.wait(lock, [&] { return held == n; });
  }
  void killAll() {
    std::lock_guard lock(mu);
    // Every connection numbered up to connects counts as gone; ones made later do not.
    killedBelow = connects + 1;
  }
};

class FakeConnection final : public Connection {
 public:
  FakeConnection(FakeServer& server, int number) : server_(server), number_(number) {}
  // Destroying a connection is how the pool closes it here.
  ~FakeConnection() override {
    std::lock_guard lock(server_.mu);
    --server_.open;
  }

  util::Result<Rows> Query(std::string_view, const Params&) override {
    std::unique_lock lock(server_.mu);
    ++server_.queries;
    // A killed connection fails and reports itself broken, the way a lost server connection does.
    if (number_ < server_.killedBelow) {
      broken_ = true;
      return util::Fail("server has gone away");
    }
    // A syntax error leaves broken_ false, so the connection stays usable.
    if (server_.syntaxError) return util::Fail("syntax error");
    ++server_.held;
    // Each change to held is announced so waitHeld can wake.
    server_.cv.notify_all();
    server_.cv.wait(lock, [&] { return server_.gateOpen; });
    --server_.held;
    server_.cv.notify_all();
    // The one row holds this connection's number.
    return Rows{{std::to_string(number_)}};
  }

  bool Broken() const override { return broken_; }

 private:
  FakeServer& server_;
  int number_;
  bool broken_ = false;
};

Connector FakeServer::connector() {
  return [this]() -> util::Result<ConnectionPtr> {
    std::lock_guard lock(mu);
    // A refused connect counts neither as open nor toward peak.
    if (refuse) return util::Fail("connection refused");
    ++open;
    peak = std::max(peak, open);
    return std::make_unique<FakeConnection>(*this, ++connects);
  };
}

struct FakeClock {
  std::atomic<std::chrono::nanoseconds> offset{0ns};
  Pool::Clock clock() {
    // Time since steady_clock's epoch plus offset; atomic because pool threads read it while the
    // test sets it.
    return [this] { return std::chrono::steady_clock::time_point{} + offset.load(); };
  }
};

// The number of the connection a statement ran on, or the error text.
std::string runOn(Pool& pool) {
  auto rows = pool.Query("SELECT 1", {});
  if (!rows) return "error: " + rows.error().what();
  // The first column of the first row is this connection's number.
  return rows->at(0).at(0).value();
}

TEST(PoolTest, OpeningMakesNoConnection) {
  FakeServer server;
  Pool pool(server.connector());
  pool.SetMaxOpenConns(2);
  pool.SetMaxIdleConns(2);
  // Setting limits opens nothing; connections are made on first use.
  EXPECT_EQ(server.connects, 0);
  EXPECT_EQ(pool.Stats().OpenConnections, 0);
}

TEST(PoolTest, StatementWaitsAtTheOpenLimitAndGetsTheFreedConnection) {
  FakeServer server;
  Pool pool(server.connector());
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(0);
  server.closeGate();
  std::string first, second;
  std::thread a([&] { first = runOn(pool); });
  // Thread a must hold the only connection before b starts, or b could take it first.
  server.waitHeld(1);
  std::thread b([&] { second = runOn(pool); });
  // WaitCount 1 shows b is waiting rather than opening a second connection.
  EXPECT_TRUE(testing::WaitUntil([&] { return pool.Stats().WaitCount == 1; }));
  EXPECT_EQ(pool.Stats().OpenConnections, 1);
  server.openGate();
  a.join();
  b.join();
  EXPECT_EQ(first, "1");
  EXPECT_EQ(second, "1")
      << "the waiting statement is handed the connection, even with no idle kept";
  EXPECT_EQ(server.peak, 1);
}

struct IdleCase {
  std::int64_t maxOpen;
  std::int64_t maxIdle;
  int concurrent;
  int expectedIdle;
  int expectedPeak;
};

class PoolIdleTest : public ::testing::TestWithParam<IdleCase> {};

TEST_P(PoolIdleTest, KeepsAtMostTheIdleLimitLoweredToTheOpenLimit) {
  const auto c = GetParam();
  FakeServer server;
  Pool pool(server.connector());
  pool.SetMaxOpenConns(c.maxOpen);
  pool.SetMaxIdleConns(c.maxIdle);
  server.closeGate();
  // A maxOpen of 0 means no limit, so every statement runs at once.
  const int running = c.maxOpen > 0 ? std::min<int>(c.concurrent, c.maxOpen) : c.concurrent;
  std::vector<std::thread> threads;
  std::atomic<int> succeeded = 0;
  for (int i = 0; i < c.concurrent; ++i) {
    threads.emplace_back([&] { succeeded += !runOn(pool).starts_with("error"); });
  }
  server.waitHeld(running);
  // Every statement beyond the open limit waits.
  EXPECT_TRUE(testing::WaitUntil([&] { return pool.Stats().WaitCount == c.concurrent - running; }));
  server.openGate();
  for (auto& t : threads) t.join();

  EXPECT_EQ(succeeded, c.concurrent);
  EXPECT_EQ(server.peak, c.expectedPeak);
  EXPECT_EQ(pool.Stats().Idle, c.expectedIdle);
  EXPECT_EQ(server.open, c.expectedIdle) << "connections beyond the idle limit are closed";
}

// For example, {5, 50, 8, 5, 5}: 8 statements, 5 run at once and 3 wait; the idle limit of 50 is
// lowered to 5. With no open limit, 4 connections are made and 2 kept. An idle limit of 0 or below
// keeps none.
INSTANTIATE_TEST_SUITE_P(Limits, PoolIdleTest,
                         ::testing::Values(IdleCase{5, 50, 8, 5, 5}, IdleCase{0, 2, 4, 2, 4},
                                           IdleCase{0, 0, 3, 0, 3}, IdleCase{3, -1, 3, 0, 3},
                                           IdleCase{0, 10, 3, 3, 3}, IdleCase{2, 2, 6, 2, 2}));

struct LifetimeCase {
  std::chrono::nanoseconds lifetime;
  std::chrono::nanoseconds elapsed;
  int expectedConnects;
};

class PoolLifetimeTest : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(PoolLifetimeTest, ReusesAConnectionOnlyWithinItsLifetime) {
  const auto c = GetParam();
  FakeServer server;
  FakeClock clock;
  Pool pool(server.connector(), clock.clock());
  pool.SetMaxIdleConns(1);
  pool.SetConnMaxLifetime(c.lifetime);
  // The first statement leaves connection 1 idle, opened at time 0.
  ASSERT_EQ(runOn(pool), "1");
  clock.offset = c.elapsed;
  const std::string second = runOn(pool);
  EXPECT_EQ(server.connects, c.expectedConnects);
  EXPECT_EQ(second, std::to_string(c.expectedConnects));
  EXPECT_EQ(server.open, 1) << "an expired connection is closed, not kept";
}

// A connection whose age has reached its lifetime is replaced, so 10s of age already means a
// second connect. A lifetime of 0 or below sets no limit, even after 1000h.
INSTANTIATE_TEST_SUITE_P(Lifetimes, PoolLifetimeTest,
                         ::testing::Values(LifetimeCase{10s, 5s, 1}, LifetimeCase{10s, 10s, 2},
                                           LifetimeCase{10s, 11s, 2}, LifetimeCase{0s, 1000h, 1},
                                           LifetimeCase{-1s, 1000h, 1}));

TEST(PoolTest, ConnectionThatExpiresWhileInUseIsClosedWhenItComesBack) {
  FakeServer server;
  FakeClock clock;
  Pool pool(server.connector(), clock.clock());
  pool.SetMaxIdleConns(1);
  pool.SetConnMaxLifetime(10s);
  server.closeGate();
  std::thread a([&] { runOn(pool); });
  server.waitHeld(1);
  // Connection 1 passes its 10s lifetime while its statement is still held.
  clock.offset = 11s;
  server.openGate();
  a.join();
  EXPECT_EQ(pool.Stats().Idle, 0);
  EXPECT_EQ(pool.Stats().MaxLifetimeClosed, 1);
  EXPECT_EQ(server.open, 0);
}

struct RetryCase {
  std::string name;
  bool warmUp;        // a first statement leaves a connection idle
  bool killExisting;  // then the server ends the connections it has
  bool killNew;       // and every later one
  bool syntaxError;
  std::string expected;
  int expectedQueries;  // including the warm-up
};

TEST(PoolTest, RetriesOnceOnANewConnectionOnlyWhenAReusedOneIsBroken) {
  // A failure on a reused connection that leaves it broken is run once more on a new connection:
  // warm-up, failure and retry make 3 queries. A fresh connection that breaks is not retried (1
  // query), and an error that leaves the connection sound is returned as it is (2 queries).
  const std::vector<RetryCase> cases = {
      {"reused connection killed", true, true, false, false, "2", 3},
      {"reused and new connection killed", true, true, true, false, "error: server has gone away",
       3},
      {"fresh connection broken", false, true, true, false, "error: server has gone away", 1},
      {"error that leaves the connection sound", true, false, false, true, "error: syntax error",
       2},
  };
  for (const auto& c : cases) {
    FakeServer server;
    Pool pool(server.connector());
    pool.SetMaxIdleConns(2);
    if (c.warmUp) {
      ASSERT_EQ(runOn(pool), "1") << c.name;
    }
    if (c.killExisting) server.killAll();
    // Every connection numbered below 1000 counts as killed, so new connections fail too.
    if (c.killNew) server.killedBelow = 1000;
    server.syntaxError = c.syntaxError;
    EXPECT_EQ(runOn(pool), c.expected) << c.name;
    EXPECT_EQ(server.queries, c.expectedQueries) << c.name;
    // Broken connections are closed, so only idle ones remain open.
    EXPECT_EQ(server.open, pool.Stats().Idle) << c.name << ": broken connections are closed";
  }
}

TEST(PoolTest, RetryAfterAKillPassesOverTheOtherIdleConnections) {
  FakeServer server;
  Pool pool(server.connector());
  pool.SetMaxOpenConns(2);
  pool.SetMaxIdleConns(2);
  server.closeGate();
  std::thread a([&] { runOn(pool); });
  std::thread b([&] { runOn(pool); });
  server.waitHeld(2);
  server.openGate();
  a.join();
  b.join();
  ASSERT_EQ(pool.Stats().Idle, 2);
  server.killAll();
  // The retry opens connection 3 rather than trying the other idle one, which is also gone.
  EXPECT_EQ(runOn(pool), "3");
}

TEST(PoolTest, FailedConnectFreesItsSlot) {
  FakeServer server;
  Pool pool(server.connector());
  pool.SetMaxOpenConns(1);
  server.refuse = true;
  // A refused connect must not keep the only slot taken, or the next statement would wait forever.
  EXPECT_EQ(runOn(pool), "error: connection refused");
  server.refuse = false;
  EXPECT_EQ(runOn(pool), "1");
}

TEST(PoolTest, CloseFailsWaitingAndLaterStatementsAndClosesConnectionsAsTheyReturn) {
  FakeServer server;
  Pool pool(server.connector());
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  server.closeGate();
  std::string first, second;
  std::thread a([&] { first = runOn(pool); });
  server.waitHeld(1);
  std::thread b([&] { second = runOn(pool); });
  EXPECT_TRUE(testing::WaitUntil([&] { return pool.Stats().WaitCount == 1; }));
  // Close fails b, which is waiting, while a still holds the connection at the gate.
  pool.Close();
  b.join();
  server.openGate();
  a.join();
  EXPECT_EQ(first, "1");
  EXPECT_EQ(second, "error: database is closed");
  EXPECT_EQ(runOn(pool), "error: database is closed");
  // The connection a returns is closed, although the idle limit would keep one.
  EXPECT_EQ(server.open, 0);
}

TEST(PoolTest, AWaitForAFreeConnectionGivesUpAfterTheWaitLimit) {
  FakeServer server;
  Pool pool(server.connector());
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  pool.SetMaxWait(20ms);
  server.closeGate();
  std::string first;
  std::thread a([&] { first = runOn(pool); });
  server.waitHeld(1);
  // The only connection is held by a, so this statement gives up after 20ms.
  EXPECT_EQ(runOn(pool), "error: timed out waiting for a free database connection");
  server.openGate();
  a.join();
  EXPECT_EQ(first, "1");
  EXPECT_EQ(runOn(pool), "1") << "the connection that came back serves the next statement";
  EXPECT_EQ(pool.Stats().OpenConnections, 1);
}

TEST(PoolTest, ManyThreadsStayWithinTheLimits) {
  FakeServer server;
  Pool pool(server.connector());
  pool.SetMaxOpenConns(3);
  pool.SetMaxIdleConns(2);
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) failures += runOn(pool).starts_with("error");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(server.peak, 3);
  // Every statement ran exactly once, with none retried or lost.
  EXPECT_EQ(server.queries, 8 * 300);
  EXPECT_LE(pool.Stats().Idle, 2);
  // Once all threads are done, no connection is still in use, and the server's open count matches
  // the pool's.
  EXPECT_EQ(pool.Stats().InUse, 0);
  EXPECT_EQ(server.open, pool.Stats().OpenConnections);
}

}  // namespace
}  // namespace taskoro::repository::database
