#include "sshd/handler/channel/git_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taskoro::sshd::handler::channel {
namespace {

// What the exec handlers make of a request text, in the order they call the parsing steps.
enum class Outcome { Accepted, NotAllowedCommand, RepositoryNotFound };

struct Parsed {
  Outcome outcome;
  std::string cmdName;
  std::string projectKey;
  std::string repoName;
};

Parsed parse(const std::vector<std::string>& cmdArgs) {
  const auto [cmdName, path] = extractGitCmdArgs(cmdArgs);
  if (cmdName.empty() || path.empty()) return {Outcome::NotAllowedCommand, "", "", ""};
  const auto [projectKey, repoName] = extractGitCmdPath(path);
  if (projectKey.empty() || repoName.empty()) {
    return {Outcome::RepositoryNotFound, cmdName, "", ""};
  }
  return {Outcome::Accepted, cmdName, projectKey, repoName};
}

// An "exec" payload as the client sends it: the SSH string with its 4-byte length.
std::string payload(const std::string& cmd) {
  const auto n = cmd.size();
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         cmd;
}

struct Case {
  const char* name;
  std::string cmd;  // the command text; the test prefixes the length bytes
  Outcome want;
  std::string wantCmdName = "";
  std::string wantProjectKey = "";
  std::string wantRepoName = "";
  std::vector<std::string> wantArgs = {};  // checked when not empty
};

const Case cases[] = {
    {"UploadPackQuoted",
     "git-upload-pack '/PROJ/repo.git'",
     Outcome::Accepted,
     "git-upload-pack",
     "PROJ",
     "repo",
     {"git-upload-pack", "'/PROJ/repo.git'"}},
    {"ReceivePackWithoutLeadingSlash", "git-receive-pack 'PROJ/repo.git'", Outcome::Accepted,
     "git-receive-pack", "PROJ", "repo"},
    {"Unquoted", "git-upload-pack /PROJ/repo.git", Outcome::Accepted, "git-upload-pack", "PROJ",
     "repo"},
    {"RepeatedQuotes", "git-upload-pack '''/PROJ/repo.git'''", Outcome::Accepted, "git-upload-pack",
     "PROJ", "repo"},
    {"DirectoryBeforeCommand",
     "/usr/bin/git-upload-pack '/PROJ/repo.git'",
     Outcome::Accepted,
     "git-upload-pack",
     "PROJ",
     "repo",
     {"git-upload-pack", "'/PROJ/repo.git'"}},
    {"OnlyOneSuffixRemoved", "git-upload-pack '/PROJ/repo.git.git'", Outcome::Accepted,
     "git-upload-pack", "PROJ", "repo.git"},
    {"AllNameCharacters", "git-receive-pack '/A_9/a-Z_0.x.git'", Outcome::Accepted,
     "git-receive-pack", "A_9", "a-Z_0.x"},
    {"BlankAfterGit",
     "git upload-pack '/PROJ/repo.git'",
     Outcome::NotAllowedCommand,
     "",
     "",
     "",
     {"git", "upload-pack", "'/PROJ/repo.git'"}},
    {"TwoBlanks",
     "git-upload-pack  '/PROJ/repo.git'",
     Outcome::NotAllowedCommand,
     "",
     "",
     "",
     {"git-upload-pack", "", "'/PROJ/repo.git'"}},
    {"TrailingBlank", "git-upload-pack '/PROJ/repo.git' ", Outcome::NotAllowedCommand},
    {"TabIsNoSeparator", "git-upload-pack\t'/PROJ/repo.git'", Outcome::NotAllowedCommand},
    {"UploadArchive", "git-upload-archive '/PROJ/repo.git'", Outcome::NotAllowedCommand},
    {"CommandWordIsCaseSensitive", "GIT-UPLOAD-PACK '/PROJ/repo.git'", Outcome::NotAllowedCommand},
    {"OnlyQuotes", "git-upload-pack ''", Outcome::NotAllowedCommand},
    {"CommandWordAlone", "git-upload-pack", Outcome::NotAllowedCommand},
    {"NoGitAtAll", "ls -la", Outcome::NotAllowedCommand},
    {"NoDotGit", "git-upload-pack '/PROJ/repo'", Outcome::RepositoryNotFound, "git-upload-pack"},
    {"LowerCaseProjectKey", "git-upload-pack '/proj/repo.git'", Outcome::RepositoryNotFound,
     "git-upload-pack"},
    {"DashInProjectKey", "git-upload-pack '/PRO-J/repo.git'", Outcome::RepositoryNotFound,
     "git-upload-pack"},
    {"ThreeParts", "git-upload-pack '/PROJ/sub/repo.git'", Outcome::RepositoryNotFound,
     "git-upload-pack"},
    {"DoubleLeadingSlash", "git-upload-pack '//PROJ/repo.git'", Outcome::RepositoryNotFound,
     "git-upload-pack"},
    {"DoubleQuoted", "git-upload-pack \"/PROJ/repo.git\"", Outcome::RepositoryNotFound,
     "git-upload-pack"},
    {"EmptyRepositoryName", "git-upload-pack '/PROJ/.git'", Outcome::RepositoryNotFound,
     "git-upload-pack"},
    {"EmptyProjectKey", "git-upload-pack '//repo.git'", Outcome::RepositoryNotFound,
     "git-upload-pack"},
    {"UmlautInProjectKey", "git-upload-pack '/PR\xC3\x96J/repo.git'", Outcome::RepositoryNotFound,
     "git-upload-pack"},
    {"UmlautInRepositoryName", "git-upload-pack '/PROJ/r\xC3\xa4po.git'",
     Outcome::RepositoryNotFound, "git-upload-pack"},
    {"InvalidUtf8InRepositoryName", "git-upload-pack '/PROJ/re\xFFpo.git'",
     Outcome::RepositoryNotFound, "git-upload-pack"},
    {"SpaceInRepositoryName", "git-upload-pack '/PROJ/re po.git'", Outcome::NotAllowedCommand},
};

class GitCommandTest : public ::testing::TestWithParam<Case> {};

TEST_P(GitCommandTest, ParsesTheRequestText) {
  const auto& c = GetParam();
  const auto args = toGitCmdArgs(payload(c.cmd));
  if (!c.wantArgs.empty()) {
    EXPECT_EQ(args, c.wantArgs);
  }

  const auto got = parse(args);
  EXPECT_EQ(got.outcome, c.want);
  EXPECT_EQ(got.cmdName, c.wantCmdName);
  EXPECT_EQ(got.projectKey, c.wantProjectKey);
  EXPECT_EQ(got.repoName, c.wantRepoName);
}

INSTANTIATE_TEST_SUITE_P(Requests, GitCommandTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GitCommandArgsTest, TextWithoutGitIsOneWordWithItsLengthBytes) {
  const std::string text = payload("ls -la");
  EXPECT_EQ(toGitCmdArgs(text), std::vector<std::string>{text});
}

}  // namespace
}  // namespace taskoro::sshd::handler::channel
