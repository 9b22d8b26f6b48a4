// Clones, fetches and pushes with the real git client through the built daemon, in both
// editions, and what the daemon logs about them.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "tests/e2e/e2e_test.hpp"

namespace taskoro::testing {
namespace {

constexpr const char* kRepoPath = "/PROJ/repo.git";

// Runs the same tests against a hosted daemon (false) and an enterprise one (true).
class GitTransferTest : public DaemonTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { StartWorld(nullptr, /*enterprise=*/GetParam()); }

  std::string RepoUrl() const { return Url(kRepoPath, world_->SshUser()); }
  CommandResult AliceGit(const std::vector<std::string>& args, const std::string& cwd = "") {
    return Git(world_->Alice(), args, cwd);
  }
  std::string Clone(const std::string& name) {
    const auto result = AliceGit({"clone", "-q", RepoUrl(), Work(name)});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return Work(name);
  }
  std::string ServerRev(const std::string& rev) const { return RevParse(world_->RepoPath(), rev); }
};

TEST_P(GitTransferTest, CloneGetsTheRepositoryAndIsAuditedAndLogged) {
  const std::string work = Clone("clone");
  EXPECT_EQ(ReadFile(work + "/README"), "hello\n");
  EXPECT_EQ(RevParse(work, "HEAD"), ServerRev("main"));

  const auto audit = WaitForLines("AUDITLOG", 1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_FALSE(audit[0].value("session_id", "").empty());
  EXPECT_EQ(audit[0]["space_key"], World::kSpace);
  EXPECT_EQ(audit[0]["user_id"], "alice");
  EXPECT_EQ(audit[0]["remote_addr"], "127.0.0.1");
  EXPECT_EQ(audit[0]["cmd"], "git-upload-pack '" + world_->RepoPath() + "'");

  const auto requests = WaitForLines("ChannelRequest", 1);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request["type"], "exec");
  EXPECT_EQ(request["cmd"], std::string("git-upload-pack '") + kRepoPath + "'");
  EXPECT_EQ(request["session_id"], audit[0]["session_id"]);
  EXPECT_EQ(request["space_key"], World::kSpace);
  EXPECT_EQ(request["user_id"], "alice");
  EXPECT_EQ(request["remote_addr"], "127.0.0.1");
  EXPECT_GT(request.value("pid", 0), 0);
  EXPECT_GT(request.value("size", 0), 0);
  EXPECT_EQ(request["exit_code"], 0);
  EXPECT_EQ(request["exit_message"], "");
  EXPECT_EQ(request["error"], "");
}

TEST_P(GitTransferTest, LsRemoteListsTheServerRefs) {
  const auto result = AliceGit({"ls-remote", RepoUrl()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string main = ServerRev("main");
  EXPECT_NE(result.out.find(main + "\tHEAD\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(main + "\trefs/heads/main\n"), std::string::npos) << result.out;
}

TEST_P(GitTransferTest, FetchSeesWhatAnotherClonePushed) {
  const std::string writer = Clone("writer");
  const std::string reader = Clone("reader");
  WriteFile(writer + "/NEWS", "news\n");
  ASSERT_EQ(CommitAll(writer, "news").exitCode, 0);
  const auto pushed = AliceGit({"push", "-q", "origin", "main"}, writer);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
  EXPECT_EQ(ServerRev("main"), RevParse(writer, "HEAD"));

  const auto fetched = AliceGit({"fetch", "-q", "origin"}, reader);
  ASSERT_EQ(fetched.exitCode, 0) << fetched.err;
  EXPECT_EQ(RevParse(reader, "origin/main"), RevParse(writer, "HEAD"));
  ASSERT_EQ(RunCommand({"git", "-C", reader, "merge", "-q", "--ff-only", "origin/main"}).exitCode,
            0);
  EXPECT_EQ(ReadFile(reader + "/NEWS"), "news\n");

  const auto receive = daemon_->WaitForLog([](const nlohmann::json& line) {
    return line.value("msg", "") == "ChannelRequest" &&
           line.value("cmd", "") == std::string("git-receive-pack '") + kRepoPath + "'";
  });
  ASSERT_TRUE(receive.has_value());
  EXPECT_EQ((*receive)["exit_code"], 0);
  EXPECT_GT(receive->value("pid", 0), 0);
}

TEST_P(GitTransferTest, PushesChangeBranchesAsGitAllows) {
  const std::string work = Clone("work");
  const std::string stale = Clone("stale");

  // A new branch.
  ASSERT_EQ(RunCommand({"git", "-C", work, "checkout", "-q", "-b", "feature"}).exitCode, 0);
  WriteFile(work + "/feature.txt", "feature\n");
  ASSERT_EQ(CommitAll(work, "feature").exitCode, 0);
  auto pushed = AliceGit({"push", "-q", "origin", "feature"}, work);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
  EXPECT_EQ(ServerRev("refs/heads/feature"), RevParse(work, "HEAD"));

  // A fast-forward of main.
  ASSERT_EQ(RunCommand({"git", "-C", work, "checkout", "-q", "main"}).exitCode, 0);
  WriteFile(work + "/main.txt", "main\n");
  ASSERT_EQ(CommitAll(work, "main moves on").exitCode, 0);
  pushed = AliceGit({"push", "-q", "origin", "main"}, work);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
  const std::string advanced = RevParse(work, "HEAD");
  EXPECT_EQ(ServerRev("main"), advanced);

  // A push that is not a fast-forward is rejected and leaves main alone.
  WriteFile(stale + "/other.txt", "diverged\n");
  ASSERT_EQ(CommitAll(stale, "diverged").exitCode, 0);
  const auto rejected = AliceGit({"push", "origin", "main"}, stale);
  EXPECT_NE(rejected.exitCode, 0);
  EXPECT_NE(rejected.err.find("[rejected]"), std::string::npos) << rejected.err;
  EXPECT_EQ(ServerRev("main"), advanced);

  // Deleting a branch.
  pushed = AliceGit({"push", "-q", "origin", "--delete", "feature"}, work);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
  EXPECT_EQ(RunCommand({"git", "-C", world_->RepoPath(), "rev-parse", "--verify", "-q",
                        "refs/heads/feature"})
                .exitCode,
            1);
  const auto listed = AliceGit({"ls-remote", RepoUrl()});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out.find("refs/heads/feature"), std::string::npos) << listed.out;
}

TEST_P(GitTransferTest, LargePushArrivesIntactOnTheServerAndInAFreshClone) {
  const std::string work = Clone("work");
  std::filesystem::create_directories(work + "/data");
  constexpr std::size_t kFileSize = 2 * 1024 * 1024;
  for (int i = 0; i < 3; ++i) {
    WriteRandomFile(work + "/data/" + std::to_string(i) + ".bin", kFileSize);
  }
  ASSERT_EQ(CommitAll(work, "data").exitCode, 0);
  const auto pushed = AliceGit({"push", "-q", "origin", "main"}, work);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
  EXPECT_EQ(ServerRev("main"), RevParse(work, "HEAD"));
  const auto serverFsck = RunCommand({"git", "-C", world_->RepoPath(), "fsck", "--full"});
  EXPECT_EQ(serverFsck.exitCode, 0) << serverFsck.err;

  const std::string fresh = Clone("fresh");
  const auto cloneFsck = RunCommand({"git", "-C", fresh, "fsck", "--full"});
  EXPECT_EQ(cloneFsck.exitCode, 0) << cloneFsck.err;
  EXPECT_EQ(RevParse(fresh, "HEAD"), RevParse(work, "HEAD"));
  for (int i = 0; i < 3; ++i) {
    const std::string file = "/data/" + std::to_string(i) + ".bin";
    EXPECT_TRUE(ReadFile(fresh + file) == ReadFile(work + file)) << file;
  }

  // The fresh clone's pack carries the random data, which does not compress.
  const auto requests = WaitForLines("ChannelRequest", 3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["cmd"], std::string("git-receive-pack '") + kRepoPath + "'");
  EXPECT_EQ(requests[1]["exit_code"], 0);
  EXPECT_GE(requests[2].value("size", 0), static_cast<std::int64_t>(3 * kFileSize));
}

TEST_P(GitTransferTest, ConcurrentClonesAreAllIdentical) {
  AddRandomCommit(world_->RepoPath(), 2 * 1024 * 1024);
  constexpr int kClones = 20;
  std::vector<CommandResult> results(kClones);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClones; ++i) {
      clients.emplace_back([this, i, &results] {
        results[i] = AliceGit({"clone", "-q", RepoUrl(), Work("clone" + std::to_string(i))});
      });
    }
  }
  const std::string head = ServerRev("main");
  const std::string tree = ServerRev("main^{tree}");
  for (int i = 0; i < kClones; ++i) {
    SCOPED_TRACE("clone " + std::to_string(i));
    ASSERT_EQ(results[i].exitCode, 0) << results[i].err;
    const std::string work = Work("clone" + std::to_string(i));
    EXPECT_EQ(RevParse(work, "HEAD"), head);
    EXPECT_EQ(RevParse(work, "HEAD^{tree}"), tree);
    // The tree object names the content; the checkout must match it too.
    EXPECT_EQ(RunCommand({"git", "-C", work, "diff", "--quiet", "HEAD"}).exitCode, 0);
  }

  const auto requests = WaitForLines("ChannelRequest", kClones);
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kClones));
  std::set<std::string> sessions;
  for (const auto& request : requests) {
    EXPECT_EQ(request["exit_code"], 0);
    EXPECT_GT(request.value("size", 0), 2 * 1024 * 1024);
    sessions.insert(request.value("session_id", ""));
  }
  EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kClones));
}

INSTANTIATE_TEST_SUITE_P(Editions, GitTransferTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Enterprise" : "Hosted"; });

}  // namespace
}  // namespace taskoro::testing
