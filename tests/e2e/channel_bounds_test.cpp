// What one logged-in connection can make the daemon do: one command per channel, and floods of
// channel requests and offers that cost it neither threads nor processes.

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_test.hpp"

namespace taskoro::testing {
namespace {

constexpr const char* kCommand = "git-upload-pack '/PROJ/repo.git'";

class ChannelBoundsTest : public DaemonTest {
 protected:
  void SetUp() override { StartWorld(); }

  // Runs channel_client.py in `mode` as alice against the daemon.
  CommandResult Client(const std::string& mode) {
    return RunCommand({"/usr/bin/python3", SourceDir() + "/tests/e2e/channel_client.py", mode,
                       std::to_string(port_), World::kSpace, world_->Alice().privatePath, kCommand,
                       std::to_string(daemon_->Process().Pid())});
  }
};

TEST_F(ChannelBoundsTest, ASecondCommandOnABusyChannelIsRefusedAndStartsNothing) {
  const auto result = Client("second");
  ASSERT_EQ(result.exitCode, 0) << result.err << daemon_->Stderr();
  // The client got the failure reply while the first command ran; no second command started.
  EXPECT_EQ(result.out, "running 1\nsecond refused\n") << result.err;

  const auto requests = WaitForLines("ChannelRequest", 1);
  ASSERT_EQ(requests.size(), 1u) << daemon_->Stderr();
  EXPECT_EQ(requests[0]["cmd"], kCommand);
  EXPECT_EQ(Lines("AUDITLOG").size(), 1u);
}

TEST_F(ChannelBoundsTest, FloodsOfRequestsAndOffersCostNoThreadsOrProcesses) {
  const auto result = Client("flood");
  ASSERT_EQ(result.exitCode, 0) << result.err << daemon_->Stderr();
  // 2,000 commands and 200 channel offers on top of the running command: the same one process,
  // no new thread, every offer beyond the 16 that may wait answered at once, and the first
  // command still ends normally.
  EXPECT_EQ(result.out, "running 1\nflooded 0 1 True\nexit 0\n") << result.err;

  const auto requests = WaitForLines("ChannelRequest", 1);
  ASSERT_EQ(requests.size(), 1u) << daemon_->Stderr();
  EXPECT_EQ(requests[0]["exit_code"], 0);
  EXPECT_EQ(Lines("AUDITLOG").size(), 1u);
  EXPECT_TRUE(daemon_->Process().Running());
}

}  // namespace
}  // namespace taskoro::testing
