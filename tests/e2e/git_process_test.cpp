// The git processes behind the requests: start failures, hooks of the server repository, the
// process group left behind, clients that vanish mid-clone, and a shutdown during a clone.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "tests/e2e/e2e_test.hpp"

namespace taskoro::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRepoPath = "/PROJ/repo.git";

// Whether the objects folder `objects` has a pack being written that holds data yet.
bool packDataArrived(const std::string& objects) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(objects + "/pack", ec)) {
    if (entry.path().filename().string().starts_with("tmp_pack_") && entry.file_size(ec) > 0) {
      return true;
    }
  }
  return false;
}

class GitProcessTest : public DaemonTest {
 protected:
  void InstallHook(const std::string& name, const std::string& body) {
    const std::string path = world_->RepoPath() + "/hooks/" + name;
    WriteFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // Clones over the daemon into `name`, adds a small commit and returns the work tree.
  std::string CloneWithNewCommit(const std::string& name) {
    const std::string work = Work(name);
    const auto cloned = Git(world_->Alice(), {"clone", "-q", Url(kRepoPath), work});
    EXPECT_EQ(cloned.exitCode, 0) << cloned.err;
    WriteFile(work + "/change.txt", name + "\n");
    EXPECT_EQ(CommitAll(work, name).exitCode, 0);
    return work;
  }

  // Grows the server repository by `bytes` of random data (which does not compress), without
  // the daemon, so that a clone of it takes a while.
  void MakeRepositoryBig(std::size_t bytes) {
    const std::string work = Work("big");
    ASSERT_EQ(RunCommand({"git", "clone", "-q", world_->RepoPath(), work}).exitCode, 0);
    constexpr std::size_t kFileSize = 8 * 1024 * 1024;
    for (std::size_t i = 0; i * kFileSize < bytes; ++i) {
      WriteRandomFile(work + "/big" + std::to_string(i) + ".bin", kFileSize);
    }
    ASSERT_EQ(RunCommand({"git", "-C", work, "config", "core.compression", "0"}).exitCode, 0);
    ASSERT_EQ(CommitAll(work, "big").exitCode, 0);
    ASSERT_EQ(
        RunCommand({"git", "-C", work, "-c", "pack.compression=0", "push", "-q", "origin", "main"})
            .exitCode,
        0);
    std::filesystem::remove_all(work);
  }

  // Starts a clone of the repository into `dest` and stops the client (git and ssh) as soon
  // as the first pack data has arrived, so that the server is caught in the middle of sending.
  std::unique_ptr<BackgroundClient> StartHeldClone(const std::string& dest) {
    auto clone = std::make_unique<BackgroundClient>(
        std::vector<std::string>{"git", "clone", "-q", Url(kRepoPath), dest},
        GitEnv(world_->Alice()), dest + "-client");
    const bool arrived = WaitUntil([&] { return packDataArrived(dest + "/.git/objects"); },
                                   std::chrono::seconds(60));
    clone->SignalGroup(SIGSTOP);
    EXPECT_TRUE(arrived) << clone->Err();
    EXPECT_FALSE(clone->Wait(std::chrono::milliseconds(0)).has_value())
        << "the clone ended before it could be held: " << clone->Err();
    return clone;
  }

  // The server's git processes working on the world's repository.
  std::vector<pid_t> ServerUploadPacks() const {
    return ProcessesWith({"upload-pack", world_->RepoPath()});
  }
  std::vector<pid_t> ServerReceivePacks() const {
    return ProcessesWith({"receive-pack", world_->RepoPath()});
  }

  // The quarantine folders of pushes under way in the server repository.
  std::vector<std::string> Quarantines() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(world_->RepoPath() + "/objects")) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("tmp_objdir-incoming-")) names.push_back(name);
    }
    return names;
  }
};

TEST_F(GitProcessTest, RepositoryMissingOnDiskFailsToStart) {
  StartWorld();
  world_->AddRepository(2000, World::kProject, "ghost", /*onDisk=*/false);
  const auto result = Git(world_->Alice(), {"clone", Url("/PROJ/ghost.git"), Work("ghost")});
  EXPECT_NE(result.exitCode, 0);

  const auto requests = WaitForLines("ChannelRequest", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["cmd"], "git-upload-pack '/PROJ/ghost.git'");
  EXPECT_EQ(requests[0]["exit_code"], 1);
  EXPECT_EQ(requests[0]["exit_message"], "");
  EXPECT_EQ(requests[0]["pid"], 0);
  EXPECT_TRUE(requests[0].value("error", "").starts_with("Failed cmd.Start")) << requests[0];
  // The request was authorised, so it was audited before the start failed.
  const auto audit = Lines("AUDITLOG");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["cmd"],
            "git-upload-pack '" + world_->RepoPath(World::kProject, "ghost") + "'");
}

TEST_F(GitProcessTest, HookOutputReachesTheClient) {
  StartWorld();
  // The hook also sees who pushes and where.
  InstallHook("pre-receive", "echo \"checked for $TASKORO_USERNAME in $TASKORO_REPOS_PATH\" >&2\n");
  const std::string work = CloneWithNewCommit("work");
  const auto pushed = Git(world_->Alice(), {"push", "origin", "main"}, work);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
  EXPECT_NE(pushed.err.find("remote: checked for alice in " + world_->RepoPath()),
            std::string::npos)
      << pushed.err;
  EXPECT_EQ(RevParse(world_->RepoPath(), "main"), RevParse(work, "HEAD"));
}

TEST_F(GitProcessTest, RejectingHookFailsThePush) {
  StartWorld();
  const std::string before = RevParse(world_->RepoPath(), "main");
  InstallHook("pre-receive", "echo 'pushes are closed' >&2\nexit 1\n");
  const std::string work = CloneWithNewCommit("work");
  const auto pushed = Git(world_->Alice(), {"push", "origin", "main"}, work);
  EXPECT_NE(pushed.exitCode, 0);
  EXPECT_NE(pushed.err.find("remote: pushes are closed"), std::string::npos) << pushed.err;
  EXPECT_NE(pushed.err.find("pre-receive hook declined"), std::string::npos) << pushed.err;
  EXPECT_EQ(RevParse(world_->RepoPath(), "main"), before);

  // git-receive-pack reports a declined update inside the protocol and itself ends with
  // status 0, which is the status the daemon passes on.
  const auto requests = WaitForLines("ChannelRequest", 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["cmd"], "git-receive-pack '/PROJ/repo.git'");
  EXPECT_GT(requests[1].value("pid", 0), 0);
  EXPECT_EQ(requests[1]["exit_code"], 0);
}

TEST_F(GitProcessTest, GitFailureStatusIsPassedOn) {
  StartWorld();
  // Anything but pkt-lines makes git-receive-pack die with status 128.
  const auto result = RunCommand(
      [&] {
        auto argv = SshCommand(port_, World::kSpace, world_->Alice().privatePath);
        argv.push_back("git-receive-pack '/PROJ/repo.git'");
        return argv;
      }(),
      {.input = "this is no pkt-line\n"});
  EXPECT_EQ(result.exitCode, 128) << result.err;
  EXPECT_NE(result.err.find("protocol error"), std::string::npos) << result.err;
  EXPECT_NE(result.out.find("refs/heads/main"), std::string::npos);

  const auto requests = WaitForLines("ChannelRequest", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_GT(requests[0].value("pid", 0), 0);
  EXPECT_GT(requests[0].value("size", 0), 0);
  EXPECT_EQ(requests[0]["exit_code"], 128);
  EXPECT_EQ(requests[0]["exit_message"], "");
  EXPECT_EQ(requests[0]["error"], "");
}

TEST_F(GitProcessTest, ProcessLeftBehindByAHookIsTerminated) {
  StartWorld();
  const std::string pidFile = Work("hook-child.pid");
  InstallHook("pre-receive",
              "sleep 300 </dev/null >/dev/null 2>&1 &\necho $! > '" + pidFile + "'\n");
  const std::string work = CloneWithNewCommit("work");
  const auto pushed = Git(world_->Alice(), {"push", "-q", "origin", "main"}, work);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err;

  const pid_t child = std::atoi(ReadFile(pidFile).c_str());
  ASSERT_GT(child, 0) << "the hook did not run";
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(child); }, std::chrono::seconds(10)))
      << "the hook's background process " << child << " still runs";
  if (!ProcessGone(child)) kill(child, SIGKILL);
}

TEST_F(GitProcessTest, ClientKilledMidCloneLeavesNoGitProcess) {
  StartWorld();
  MakeRepositoryBig(64 * 1024 * 1024);
  const std::string dest = Work("clone");
  auto clone = StartHeldClone(dest);
  EXPECT_FALSE(ServerUploadPacks().empty());

  clone->SignalGroup(SIGKILL);
  EXPECT_EQ(clone->Wait(std::chrono::seconds(10)), 128 + SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return ServerUploadPacks().empty(); }, std::chrono::seconds(20)))
      << "git processes left: " << ServerUploadPacks().size();

  // The request still ends and is logged.
  const auto requests = WaitForLines("ChannelRequest", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_GT(requests[0].value("pid", 0), 0);
}

// git removes a push's quarantine once its input ends, but not when a signal ends it: a client
// that vanishes mid-push must leave git its input's end, not a broken pipe.
TEST_F(GitProcessTest, ClientsKilledMidPushLeaveNothingInTheRepository) {
  constexpr int kPushes = 5;
  StartWorld();
  const std::string work = CloneWithNewCommit("work");
  for (int i = 0; i < 4; ++i) {
    WriteRandomFile(work + "/big" + std::to_string(i) + ".bin", 8 * 1024 * 1024);
  }
  ASSERT_EQ(CommitAll(work, "big").exitCode, 0);
  for (int i = 0; i < kPushes; ++i) {
    SCOPED_TRACE(i);
    BackgroundClient push({"git", "-C", work, "push", "-q", "origin", "main"},
                          GitEnv(world_->Alice()), Work("push-" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return !Quarantines().empty(); }, 60s)) << push.Err();
    push.SignalGroup(SIGKILL);
    EXPECT_EQ(push.Wait(10s), 128 + SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return ServerReceivePacks().empty(); }, 30s));
    EXPECT_EQ(Quarantines(), std::vector<std::string>{});
  }
  EXPECT_EQ(WaitForLines("ChannelRequest", kPushes + 1).size(), kPushes + 1u);
  EXPECT_NE(RevParse(world_->RepoPath(), "main"), RevParse(work, "HEAD"));
}

TEST_F(GitProcessTest, SigtermDuringACloneLetsItFinishThenExitsZero) {
  StartWorld();
  MakeRepositoryBig(64 * 1024 * 1024);
  const std::string dest = Work("clone");
  auto clone = StartHeldClone(dest);
  ASSERT_FALSE(ServerUploadPacks().empty());

  daemon_->Process().Signal(SIGTERM);
  ASSERT_TRUE(daemon_->WaitForMessage("Received a signal of graceful shutdown").has_value())
      << daemon_->Stderr();
  EXPECT_TRUE(daemon_->Process().Running());
  EXPECT_TRUE(Lines("Completed graceful shutdown").empty());

  clone->SignalGroup(SIGCONT);
  ASSERT_EQ(clone->Wait(std::chrono::seconds(120)), 0) << clone->Err();
  EXPECT_EQ(RevParse(dest, "HEAD"), RevParse(world_->RepoPath(), "main"));
  const auto fsck = RunCommand({"git", "-C", dest, "fsck"});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.err;

  EXPECT_EQ(daemon_->Process().Wait(std::chrono::seconds(30)), 0) << daemon_->Stderr();
  EXPECT_FALSE(Lines("Completed graceful shutdown").empty());
  const auto requests = Lines("ChannelRequest");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["exit_code"], 0);
}

TEST_F(GitProcessTest, PushCutByTheShutdownLimitLeavesNoQuarantineAndIsLogged) {
  StartWorld(nullptr, false, {"--shutdown-timeout=1s"});
  const std::string hookStarted = Work("hook-started");
  InstallHook("pre-receive", "touch '" + hookStarted + "'\nsleep 300\n");
  const std::string work = CloneWithNewCommit("work");
  BackgroundClient push({"git", "-C", work, "push", "-q", "origin", "main"},
                        GitEnv(world_->Alice()), Work("push"));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(hookStarted); }, 30s)) << push.Err();
  // While the hook runs, the pushed objects wait in quarantine.
  ASSERT_FALSE(Quarantines().empty());

  daemon_->Process().Signal(SIGTERM);
  EXPECT_EQ(daemon_->Process().Wait(30s), 0) << daemon_->Stderr();
  EXPECT_EQ(Quarantines(), std::vector<std::string>{});
  EXPECT_NE(push.Wait(10s), 0);
  EXPECT_EQ(
      Lines("Sent SIGTERM to the hooks and helpers of 1 git commands cut by the shutdown").size(),
      1u)
      << daemon_->Stderr();
  const auto requests = Lines("ChannelRequest");
  ASSERT_EQ(requests.size(), 2u) << daemon_->Stderr();  // the clone, then the push
  EXPECT_EQ(requests[1]["cmd"], "git-receive-pack '/PROJ/repo.git'");
  EXPECT_GT(requests[1].value("pid", 0), 0);
  // git-receive-pack reports the failed hook in the protocol and ends by itself with status 0.
  EXPECT_EQ(requests[1]["exit_code"], 0);
  EXPECT_NE(RevParse(world_->RepoPath(), "main"), RevParse(work, "HEAD"));
  daemon_.reset();
}

}  // namespace
}  // namespace taskoro::testing
