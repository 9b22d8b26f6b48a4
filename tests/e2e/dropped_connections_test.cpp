// Connections dropped at any point of the handshake leave nothing behind in the daemon.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "tests/e2e/e2e_test.hpp"

namespace taskoro::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kConnections = 200;
constexpr int kSeed = 15;

class DroppedConnectionsTest : public DaemonTest {};

TEST_F(DroppedConnectionsTest, ConnectionsDroppedAnywhereInTheHandshakeLeaveNothingBehind) {
  // A database connection per look-up, so that idle ones kept for the next do not count.
  StartWorld(nullptr, false, {"--db-max-idle-conns=0"});
  WaitForMonitor();
  const auto threads = [&] { return ThreadsBesidesEngine(daemon_->Process().Pid()); };
  const auto descriptors = [&] { return OpenFds(daemon_->Process().Pid()); };
  const std::size_t threadsBefore = threads();
  const std::size_t descriptorsBefore = descriptors();

  const auto dropped = RunCommand(
      {"/usr/bin/python3", SourceDir() + "/tests/e2e/clients/drop_connections.py",
       std::to_string(port_), World::kSpace, world_->Alice().privatePath,
       world_->Mallory().privatePath, std::to_string(kConnections), std::to_string(kSeed)},
      {.timeout = 120s});
  ASSERT_EQ(dropped.exitCode, 0) << dropped.out << dropped.err;
  // "point: count" lines; every point was reached by some of the connections.
  std::istringstream points(dropped.out);
  for (std::string line; std::getline(points, line);) {
    EXPECT_FALSE(line.ends_with(": 0")) << "no connection dropped at " << line;
  }

  EXPECT_TRUE(WaitUntil(
      [&] { return threads() == threadsBefore && descriptors() == descriptorsBefore; }, 10s))
      << "threads " << threads() << " (before: " << threadsBefore << "), descriptors "
      << descriptors() << " (before: " << descriptorsBefore << ")";
  EXPECT_TRUE(ProcessesWith({"upload-pack", world_->RepoPath()}).empty());
  // And the daemon still serves.
  const auto login = Ssh(world_->Alice(), World::kSpace);
  EXPECT_EQ(login.exitCode, 1) << login.err;
  EXPECT_EQ(login.err, kGreeting);
}

}  // namespace
}  // namespace taskoro::testing
