// Running git commands hold no thread of the daemon: many more of them than workers, and more
// than a thread-per-command daemon could hold, while logins and other commands go on.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/client_scripts.hpp"

namespace taskoro::testing {
namespace {

constexpr const char* kUploadPack = "git-upload-pack '/PROJ/repo.git'";
constexpr int kSessionsPerConnection = 10;

class HeldCommandsTest : public ClientScriptsTest {
 protected:
  // `connections` × `sessions` git-upload-packs held open by one asyncssh process.
  std::unique_ptr<BackgroundClient> Hold(int connections, int sessions, int seconds) {
    std::vector<std::string> argv{
        "/usr/bin/python3", ClientScript("asyncssh_hold.py"), std::to_string(port_),
        World::kSpace,      std::to_string(connections),      std::to_string(sessions),
        kUploadPack};
    return std::make_unique<BackgroundClient>(argv, ScriptEnv(world_->HostKey(), {}, seconds),
                                              Work("hold"));
  }
  static void Release(BackgroundClient& held, int count, std::chrono::seconds timeout) {
    held.CloseInput();
    EXPECT_TRUE(held.WaitForOut("released " + std::to_string(count) + "\n", timeout))
        << held.Out() << held.Err();
    EXPECT_EQ(held.Wait(timeout), 0) << held.Err();
  }
  // A fresh login gets the greeting, and a git command of its own runs.
  void ExpectServiceGoesOn() {
    const auto shell = Ssh(world_->Alice(), World::kSpace);
    EXPECT_EQ(shell.exitCode, 1) << shell.err;
    EXPECT_EQ(shell.err, kGreeting);
    const auto listed = Git(world_->Alice(), {"ls-remote", Url("/PROJ/repo.git")});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
  }
};

// Two workers of each kind, and four times as many running commands.
TEST_F(HeldCommandsTest, MoreCommandsThanWorkersLeaveLoginsServed) {
  constexpr int kWorkers = 2;
  constexpr int kHeld = 8;
  StartWorld(nullptr, false, {"--workers", std::to_string(kWorkers)});
  WaitForMonitor();
  const pid_t pid = daemon_->Process().Pid();
  const std::size_t before = Threads(pid);

  auto held = Hold(1, kHeld, 60);
  ASSERT_TRUE(held->WaitForOut("held " + std::to_string(kHeld) + "\n", std::chrono::seconds(60)))
      << held->Out() << held->Err();
  ExpectServiceGoesOn();
  // Each pool may keep its workers; none is held by a command.
  EXPECT_LE(Threads(pid), before + 2 * kWorkers);
  EXPECT_EQ(held->Wait(std::chrono::milliseconds(0)), std::nullopt) << held->Err();
  Release(*held, kHeld, std::chrono::seconds(60));
}

// A thread per running command stopped a daemon at its thread bound (1,024); commands now cost
// descriptors and memory only.
TEST_F(HeldCommandsTest, ThousandsOfRunningCommandsAreNotSpecial) {
  constexpr int kConnections = 103;
  constexpr int kHeld = kConnections * kSessionsPerConnection;
  // The connections log in at once, more than one source may have logging in by default.
  StartWorld(nullptr, false, {"--per-source-max-startups", "0"});
  WaitForMonitor();
  const pid_t pid = daemon_->Process().Pid();

  auto held = Hold(kConnections, kSessionsPerConnection, 240);
  ASSERT_TRUE(held->WaitForOut("held " + std::to_string(kHeld) + "\n", std::chrono::seconds(240)))
      << held->Out() << held->Err();
  ExpectServiceGoesOn();
  // The burst of logins and starts woke many workers; idle ones end while the commands run on.
  EXPECT_TRUE(WaitUntil([&] { return Threads(pid) < 50; }, std::chrono::seconds(30)))
      << Threads(pid) << " threads";
  Release(*held, kHeld, std::chrono::seconds(240));
}

}  // namespace
}  // namespace taskoro::testing
