// Git commands the daemon refuses before any git process runs, and the member through a group
// who is let in, with the real ssh and git clients.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_test.hpp"

namespace taskoro::testing {
namespace {

struct Refusal {
  const char* name;
  KeyOf key;
  const char* user;  // the SSH user name in the hosted edition
  const char* command;
  const char* message;
  bool hostedOnly = false;
};

const Refusal kRefusals[] = {
    {"UploadArchive", &World::Alice, "SPACE", "git-upload-archive '/PROJ/repo.git'", kNotAllowed},
    {"BlankInCommandWord", &World::Alice, "SPACE", "git upload-pack '/PROJ/repo.git'", kNotAllowed},
    {"TwoBlanks", &World::Alice, "SPACE", "git-upload-pack  '/PROJ/repo.git'", kNotAllowed},
    {"NoGitCommand", &World::Alice, "SPACE", "cat /etc/passwd", kNotAllowed},
    {"OnlyQuotes", &World::Alice, "SPACE", "git-upload-pack ''", kNotAllowed},
    {"LowerCaseProjectKey", &World::Alice, "SPACE", "git-upload-pack '/proj/repo.git'", kNotFound},
    {"DotDotBetweenParts", &World::Alice, "SPACE", "git-upload-pack '/PROJ/../PROJ/repo.git'",
     kNotFound},
    {"DotDotUpToTheSpace", &World::Alice, "SPACE", "git-upload-pack '/../SPACE/PROJ/repo.git'",
     kNotFound},
    {"DotDotAsProject", &World::Alice, "SPACE", "git-upload-pack '/../repo.git'", kNotFound},
    {"DotDotAsRepository", &World::Alice, "SPACE", "git-upload-pack '/PROJ/...git'", kNotFound},
    {"ReceivePackDotDot", &World::Alice, "SPACE", "git-receive-pack '/PROJ/../../repo.git'",
     kNotFound},
    {"ThreePathParts", &World::Alice, "SPACE", "git-upload-pack '/PROJ/sub/repo.git'", kNotFound},
    {"DoubleSlash", &World::Alice, "SPACE", "git-upload-pack '//PROJ/repo.git'", kNotFound},
    {"NoGitSuffix", &World::Alice, "SPACE", "git-upload-pack '/PROJ/repo'", kNotFound},
    {"MissingRepository", &World::Alice, "SPACE", "git-upload-pack '/PROJ/missing.git'", kNotFound},
    {"PushToMissingRepository", &World::Alice, "SPACE", "git-receive-pack '/PROJ/missing.git'",
     kNotFound},
    {"RepositoryOfAnotherSpace", &World::Mallory, "OTHER", "git-upload-pack '/PROJ/repo.git'",
     kNotFound, /*hostedOnly=*/true},
    {"NonMemberClone", &World::Bob, "SPACE", "git-upload-pack '/PROJ/repo.git'", kNoPermission},
    {"NonMemberPush", &World::Bob, "SPACE", "git-receive-pack '/PROJ/repo.git'", kNoPermission},
};

struct Case {
  Refusal refusal;
  bool enterprise;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const bool enterprise : {false, true}) {
    for (const auto& refusal : kRefusals) {
      if (!(enterprise && refusal.hostedOnly)) all.push_back({refusal, enterprise});
    }
  }
  return all;
}

class GitRefusalTest : public DaemonTest, public ::testing::WithParamInterface<Case> {};

TEST_P(GitRefusalTest, ClientGetsTheMessageAndExitStatusOneAndNoGitRuns) {
  const auto& [refusal, enterprise] = GetParam();
  StartWorld(nullptr, enterprise);
  const std::string command = refusal.command;
  const auto result = Ssh((world_.get()->*refusal.key)(), refusal.user, {command});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.err, std::string(refusal.message) + "\r\n");
  EXPECT_EQ(result.out, "");

  const auto requests = WaitForLines("ChannelRequest", 1);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request["type"], "exec");
  EXPECT_EQ(request["exit_code"], 1);
  EXPECT_EQ(request["exit_message"], refusal.message);
  EXPECT_EQ(request["error"], "");
  EXPECT_EQ(request["pid"], 0);
  EXPECT_EQ(request["size"], 0);
  // The words the client asked for are logged even when refused; without "git" in it the
  // whole request, its length prefix included, is one word.
  const std::string cmd = request.value("cmd", "");
  if (command.starts_with("git")) {
    EXPECT_EQ(cmd, command);
  } else {
    EXPECT_TRUE(cmd.ends_with(command)) << cmd;
  }
  EXPECT_TRUE(Lines("AUDITLOG").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, GitRefusalTest, ::testing::ValuesIn(cases()), [](const auto& info) {
  return std::string(info.param.enterprise ? "Enterprise" : "Hosted") + info.param.refusal.name;
});

class GitClientTest : public DaemonTest {};

// The forms of a request that are let through, each sent by ssh as it is; the client then wants
// nothing (a flush packet), so git ends right after its ref advertisement.
TEST_F(GitClientTest, EveryAcceptedFormRunsGitOnTheRepository) {
  StartWorld();
  const std::vector<std::string> kForms = {
      "git-upload-pack '/PROJ/repo.git'",          "git-upload-pack /PROJ/repo.git",
      "git-upload-pack 'PROJ/repo.git'",           "git-upload-pack '''/PROJ/repo.git'''",
      "/usr/bin/git-upload-pack '/PROJ/repo.git'", "git-receive-pack '/PROJ/repo.git'",
  };
  for (const auto& form : kForms) {
    SCOPED_TRACE(form);
    auto argv = SshCommand(port_, World::kSpace, world_->Alice().privatePath);
    argv.push_back(form);
    const auto result = RunCommand(argv, {.input = "0000"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("refs/heads/main"), std::string::npos) << result.out;
    // A run that ends well still ends with an empty message line on the stderr stream.
    EXPECT_EQ(result.err, "\r\n");
  }

  const auto audit = WaitForLines("AUDITLOG", kForms.size());
  ASSERT_EQ(audit.size(), kForms.size());
  const auto requests = WaitForLines("ChannelRequest", kForms.size());
  ASSERT_EQ(requests.size(), kForms.size());
  for (std::size_t i = 0; i < kForms.size(); ++i) {
    SCOPED_TRACE(kForms[i]);
    // What comes before the command word is no part of the logged words.
    const std::string words = kForms[i].substr(kForms[i].find("git-"));
    const std::string word = words.substr(0, words.find(' '));
    EXPECT_EQ(requests[i]["cmd"], words);
    EXPECT_EQ(requests[i]["exit_code"], 0);
    EXPECT_GT(requests[i].value("pid", 0), 0);
    EXPECT_EQ(audit[i]["cmd"], word + " '" + world_->RepoPath() + "'");
  }
}

// git prints what the daemon wrote on the stderr stream as the remote's words.
TEST_F(GitClientTest, GitClientsShowTheRefusal) {
  StartWorld();
  const std::string url = Url("/PROJ/repo.git");
  const struct {
    const char* name;
    KeyOf key;
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {"archive", &World::Alice, {"archive", "--remote=" + url, "HEAD"}, kNotAllowed},
      {"clone by a non-member",
       &World::Bob,
       {"clone", url, world_->Dir() + "/bob-clone"},
       kNoPermission},
      {"clone of a missing repository",
       &World::Alice,
       {"clone", Url("/PROJ/missing.git"), world_->Dir() + "/missing"},
       kNotFound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = Git((world_.get()->*c.key)(), c.args);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  const auto requests = WaitForLines("ChannelRequest", std::size(kCases));
  ASSERT_EQ(requests.size(), std::size(kCases));
  EXPECT_EQ(requests[0]["cmd"], "git-upload-archive '/PROJ/repo.git'");
  for (const auto& request : requests) EXPECT_EQ(request["exit_code"], 1);
}

TEST_F(GitClientTest, MemberThroughAGroupMayCloneAndPush) {
  StartWorld();
  const std::string work = world_->Dir() + "/carol-clone";
  const auto cloned = Git(world_->Carol(), {"clone", "-q", Url("/PROJ/repo.git"), work});
  ASSERT_EQ(cloned.exitCode, 0) << cloned.err;
  WriteRandomFile(work + "/carol.bin", 1024);
  ASSERT_EQ(CommitAll(work, "carol").exitCode, 0);
  const auto pushed = Git(world_->Carol(), {"push", "-q", "origin", "main"}, work);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err;

  const auto audit = WaitForLines("AUDITLOG", 2);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["user_id"], "carol");
  EXPECT_EQ(audit[1]["cmd"], "git-receive-pack '" + world_->RepoPath() + "'");
  const auto requests = WaitForLines("ChannelRequest", 2);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(request["exit_code"], 0);
}

}  // namespace
}  // namespace taskoro::testing
