// The monitoring endpoint's ownership of its threads: how many it runs while serving, and that a
// stop ends and joins every one of them at any point of its life.
#include "sshd/monitor/monitor.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/support/process_figures.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::sshd::monitor {
namespace {

using testing::Threads;
using testing::WaitUntil;

// The threads of this process that carry the endpoint's name.
int MonitorThreads() {
  return static_cast<int>(std::ranges::count(testing::ThreadNames(), "monitor"));
}

// The endpoint binds its port itself, so these tests can only guess a free one.
class MonitorLifetimeTest : public ::testing::Test {
 protected:
  std::unique_ptr<Monitor> Start(std::uint16_t port) {
    auto cfg = std::make_shared<config::ApplicationConfig>();
    cfg->MonitorPort = port;
    return std::make_unique<Monitor>(logger_, cfg, metrics_, [] { return 7; });
  }
  bool Logged(const std::string& msg) const {
    const auto messages = logger_->Messages();
    return std::find(messages.begin(), messages.end(), msg) != messages.end();
  }

  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<const metrics::Metrics> metrics_ =
      std::make_shared<metrics::Metrics>([] { return repository::database::PoolStats{}; });
  const std::size_t baseline_ = Threads();
};

TEST_F(MonitorLifetimeTest, ServesOnAFixedSetOfThreadsAndJoinsThemOnStop) {
  const auto port = testing::GuessFreePort();
  auto monitor = Start(port);
  ASSERT_TRUE(WaitUntil([&] { return testing::ConnectTCP(port).Valid(); }));

  httplib::Client client("127.0.0.1", port);
  const auto answer = client.Get("/server-connection");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"active_conn_size":7})");
  // The accepting thread and its workers, however many cores the machine has.
  EXPECT_EQ(MonitorThreads(), 1 + kMonitorWorkers);
  EXPECT_EQ(Threads(), baseline_ + 1 + kMonitorWorkers);

  monitor->Stop();
  EXPECT_FALSE(testing::ConnectTCP(port).Valid());
  EXPECT_TRUE(Logged("Stopped monitoring server on port: " + std::to_string(port)));
  EXPECT_TRUE(WaitUntil([&] { return Threads() == baseline_; })) << Threads();
}

TEST_F(MonitorLifetimeTest, AStopEndsTheWaitForABusyPort) {
  auto busy = testing::ListeningTCP();
  const auto port = testing::PortOf(busy.Get());
  auto monitor = Start(port);
  const auto waiting =
      "Monitoring server port " + std::to_string(port) + " is already listened, so wait 500ms";
  ASSERT_TRUE(WaitUntil([&] { return Logged(waiting); }));

  monitor->Stop();
  EXPECT_FALSE(Logged("Start monitoring server on port: " + std::to_string(port)));
  EXPECT_TRUE(WaitUntil([&] { return Threads() == baseline_; })) << Threads();
}

// A stop that comes while the thread is still starting must not be lost: a port bound after it
// would be served for ever, and the test would hang on the join.
TEST_F(MonitorLifetimeTest, AStopRightAfterTheStartIsNeverLost) {
  const auto port = testing::GuessFreePort();
  for (int round = 0; round < 20; ++round) {
    auto monitor = Start(port);
    monitor.reset();
    ASSERT_FALSE(testing::ConnectTCP(port).Valid()) << "round " << round;
  }
  EXPECT_TRUE(WaitUntil([&] { return Threads() == baseline_; })) << Threads();
  const auto errors = logger_->Entries();
  EXPECT_TRUE(std::none_of(errors.begin(), errors.end(), [](const testing::LogEntry& e) {
    return e.level == logger::Level::Error;
  }));
}

}  // namespace
}  // namespace taskoro::sshd::monitor
