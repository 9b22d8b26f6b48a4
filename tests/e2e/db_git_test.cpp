// Clones and pushes with the real git client through a daemon whose keys and project members are
// rows in real MariaDB (over TCP) and PostgreSQL (over its Unix socket) servers, in both editions.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/server_world.hpp"

namespace taskoro::testing {
namespace {

// Runs parameterized end-to-end tests over every backend in both editions: each case starts a
// server world, drives the real git client through the daemon, then checks the server repository,
// the daemon's ChannelRequest lines and its AUDITLOG lines. One test pushes a new branch and a
// fast-forward of main and matches ls-remote; the other has each user of kAccess clone and push,
// expecting members to succeed and others refused with no git started. Log lines are awaited by
// total count across users, then filtered by user.
constexpr const char* kRepoPath = "/PROJ/repo.git";

class DbGitTest : public ServerDaemonTest,
                  public ::testing::WithParamInterface<std::tuple<Backend, bool>> {
 protected:
  // Unpacks this instance's backend and edition; each test then runs against a world started fresh
  // with them.
  void SetUp() override {
    const auto& [backend, enterprise] = GetParam();
    StartServerWorld(backend, enterprise);
  }

  std::string RepoUrl() const { return Url(kRepoPath, world_->SshUser()); }
  std::string ServerRev(const std::string& rev) const { return RevParse(world_->RepoPath(), rev); }
  // The "ChannelRequest" lines of `user`, once there are `count` lines in all.
  std::vector<nlohmann::json> RequestsOf(const std::string& user, std::size_t count) const {
    std::vector<nlohmann::json> lines;
    // WaitForLines counts the lines of every user, so callers pass the total expected across
    // users, not this user's share.
    for (auto& line : WaitForLines("ChannelRequest", count)) {
      if (line.value("user_id", "") == user) lines.push_back(line);
    }
    return lines;
  }
};

// The command lines as the client sends them and the daemon logs them under cmd; audit lines name
// the path on disk instead.
const std::string kUploadPack = std::string("git-upload-pack '") + kRepoPath + "'";
const std::string kReceivePack = std::string("git-receive-pack '") + kRepoPath + "'";

TEST_P(DbGitTest, PushedBranchAndFastForwardShowInLsRemote) {
  const std::string work = Work("work");
  const auto cloned = Git(world_->Alice(), {"clone", "-q", RepoUrl(), work});
  ASSERT_EQ(cloned.exitCode, 0) << cloned.err << daemon_->Stderr();
  // The seed commit of main, so the later push can be checked as its direct child.
  const std::string seed = ServerRev("main");
  EXPECT_EQ(RevParse(work, "HEAD"), seed);

  ASSERT_EQ(RunCommand({"git", "-C", work, "checkout", "-q", "-b", "feature"}).exitCode, 0);
  WriteFile(work + "/feature.txt", "feature\n");
  ASSERT_EQ(CommitAll(work, "feature").exitCode, 0);
  auto pushed = Git(world_->Alice(), {"push", "-q", "origin", "feature"}, work);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
  const std::string feature = RevParse(work, "HEAD");

  ASSERT_EQ(RunCommand({"git", "-C", work, "checkout", "-q", "main"}).exitCode, 0);
  WriteFile(work + "/main.txt", "main\n");
  ASSERT_EQ(CommitAll(work, "main moves on").exitCode, 0);
  pushed = Git(world_->Alice(), {"push", "-q", "origin", "main"}, work);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
  const std::string main = RevParse(work, "HEAD");
  // The new main commit sits right on the seed, so the push is a fast-forward.
  EXPECT_EQ(RevParse(work, "HEAD^"), seed);

  const auto listed = Git(world_->Alice(), {"ls-remote", RepoUrl()});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out,
            main + "\tHEAD\n" + feature + "\trefs/heads/feature\n" + main + "\trefs/heads/main\n");
  EXPECT_EQ(ServerRev("refs/heads/feature"), feature);
  EXPECT_EQ(ServerRev("refs/heads/main"), main);

  // Clone, two pushes, then ls-remote give upload-pack, receive-pack, receive-pack, upload-pack in
  // that order.
  const auto requests = RequestsOf("alice", 4);
  const std::string commands[] = {kUploadPack, kReceivePack, kReceivePack, kUploadPack};
  ASSERT_EQ(requests.size(), std::size(commands));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["cmd"], commands[i]);
    EXPECT_EQ(requests[i]["space_key"], World::kSpace);
    EXPECT_EQ(requests[i]["exit_code"], 0);
    EXPECT_GT(requests[i].value("pid", 0), 0);
  }
}

// One user's case: the World member returning their key, and the refusal text expected both in
// git's stderr and in exit_message.
struct Access {
  const char* user;
  KeyOf key;
  const char* refusal;  // null when the user is let in
};

const Access kAccess[] = {
    {"alice", &World::Alice, nullptr},
    {"carol", &World::Carol, nullptr},  // a member through a group
    {"bob", &World::Bob, kNoPermission},
};

TEST_P(DbGitTest, ProjectMembersCloneAndPushOthersAreRefused) {
  // One work tree, made without the daemon, from which every user pushes a branch of their own.
  const std::string local = Work("local");
  // Cloned straight from disk, so no daemon request is logged for it and each user's lines hold
  // only their own clone and push.
  ASSERT_EQ(RunCommand({"git", "clone", "-q", world_->RepoPath(), local}).exitCode, 0);
  for (const auto& access : kAccess) {
    SCOPED_TRACE(access.user);
    // Calls the member pointer on the world to get this user's key pair.
    const KeyPair& key = (world_.get()->*access.key)();
    const std::string clone = Work(std::string(access.user) + "-clone");
    const auto cloned = Git(key, {"clone", "-q", RepoUrl(), clone});

    const std::string branch = std::string("refs/heads/") + access.user;
    ASSERT_EQ(
        RunCommand({"git", "-C", local, "checkout", "-q", "-b", access.user, "main"}).exitCode, 0);
    WriteFile(local + "/" + access.user, std::string(access.user) + "\n");
    ASSERT_EQ(CommitAll(local, access.user).exitCode, 0);
    // Each user pushes a branch named after them, cut from main in the shared tree.
    const auto pushed = Git(key, {"push", "-q", RepoUrl(), "HEAD:" + branch}, local);

    if (access.refusal) {
      EXPECT_NE(cloned.exitCode, 0);
      EXPECT_NE(cloned.err.find(access.refusal), std::string::npos) << cloned.err;
      EXPECT_FALSE(std::filesystem::exists(clone));
      EXPECT_NE(pushed.exitCode, 0);
      EXPECT_NE(pushed.err.find(access.refusal), std::string::npos) << pushed.err;
      // The refused push must leave the branch unresolvable, seen as output that begins with
      // "error: ".
      EXPECT_TRUE(ServerRev(branch).starts_with("error: ")) << branch;
    } else {
      EXPECT_EQ(cloned.exitCode, 0) << cloned.err;
      EXPECT_EQ(RevParse(clone, "HEAD"), ServerRev("main"));
      EXPECT_EQ(pushed.exitCode, 0) << pushed.err;
      EXPECT_EQ(ServerRev(branch), RevParse(local, "HEAD"));
    }
  }

  for (const auto& access : kAccess) {
    SCOPED_TRACE(access.user);
    // Waits for all six lines, two per user of kAccess.
    const auto requests = RequestsOf(access.user, 2 * std::size(kAccess));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["cmd"], kUploadPack);
    EXPECT_EQ(requests[1]["cmd"], kReceivePack);
    for (const auto& request : requests) {
      // Refused requests end with code 1 and the refusal as message; admitted ones with 0 and an
      // empty message.
      EXPECT_EQ(request["exit_code"], access.refusal ? 1 : 0);
      EXPECT_EQ(request["exit_message"], access.refusal ? access.refusal : "");
      // A refused request runs no git.
      EXPECT_EQ(request.value("pid", 0) > 0, access.refusal == nullptr);
    }
  }
  // Only the requests git runs for are audited, naming the repository on disk.
  const auto audit = Lines("AUDITLOG");
  // Bob's refused requests are missing: alice then carol, each a clone then a push, so even
  // indexes are upload-pack.
  const char* audited[] = {"alice", "alice", "carol", "carol"};
  ASSERT_EQ(audit.size(), std::size(audited));
  for (std::size_t i = 0; i < audit.size(); ++i) {
    EXPECT_EQ(audit[i]["user_id"], audited[i]);
    const std::string command = i % 2 == 0 ? "git-upload-pack" : "git-receive-pack";
    EXPECT_EQ(audit[i]["cmd"], command + " '" + world_->RepoPath() + "'");
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DbGitTest,
                         ::testing::Combine(::testing::ValuesIn(kBackends), ::testing::Bool()),
                         [](const auto& info) {
                           // Names each instance by its backend's name followed by Enterprise or
                           // Hosted.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Enterprise" : "Hosted");
                         });

}  // namespace
}  // namespace taskoro::testing
