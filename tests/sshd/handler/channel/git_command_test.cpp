/*
 * Tests how an SSH "exec" request text becomes a git command and a repository location. Each case
 * wraps its text with the 4-byte SSH length prefix through payload, splits it with toGitCmdArgs,
 * and then runs parse, which calls the two extraction steps in the handlers' order. The table
 * covers accepted forms and the points where a request is refused. A seeded fuzzer then sends
 * 200000 generated texts. For every text that is accepted, it checks that the names pass their
 * validators and hold no quote or backslash, and that repositoryPath keeps the repository directly
 * under the root.
 */
#include "sshd/handler/channel/git_command.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sshd/handler/channel/repository_path.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

// What the exec handlers make of a request text, in the order they call the parsing steps.
enum class Outcome { Accepted, NotAllowedCommand, RepositoryNotFound };

// Holds an Outcome with the names parse extracted. Fields a refusal does not reach stay empty, so
// cases can compare all three strings every time.
struct Parsed {
  Outcome outcome;
  std::string cmdName;
  std::string projectKey;
  std::string repoName;
};

// Returns NotAllowedCommand if either the command word or the path is empty. It returns
// RepositoryNotFound if the path does not yield both a project key and a repository name, keeping
// only the command name in that case. Only a fully parsed request is Accepted with all three
// names.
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
  // The size goes out big-endian, highest byte first. For "ls -la", which is 6 bytes, the prefix
  // is 0, 0, 0, 6. Each cast keeps only the low 8 bits of its shift.
  const auto n = cmd.size();
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         cmd;
}

// A table row. The name doubles as the gtest case name, so it must be a valid identifier and
// unique. Expected names default to empty, which fits the rows that are refused early.
struct Case {
  const char* name;
  std::string cmd;  // the command text; the test prefixes the length bytes
  Outcome want;
  std::string wantCmdName = "";
  std::string wantProjectKey = "";
  std::string wantRepoName = "";
  std::vector<std::string> wantArgs = {};  // checked when not empty
};

// The expected argument lists show that the text is split on every single space. "git upload-pack"
// therefore gives three words, and a double blank gives an empty word. That is why a trailing
// blank, a tab, or a space inside the repository name is refused as a command rather than as a
// repository.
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
  // The length bytes are added here, so toGitCmdArgs is fed the same framed string a client would
  // send.
  const auto args = toGitCmdArgs(payload(c.cmd));
  // Most rows leave wantArgs empty, so only the rows that spell out the split check the word list
  // itself.
  if (!c.wantArgs.empty()) {
    EXPECT_EQ(args, c.wantArgs);
  }

  const auto got = parse(args);
  EXPECT_EQ(got.outcome, c.want);
  EXPECT_EQ(got.cmdName, c.wantCmdName);
  EXPECT_EQ(got.projectKey, c.wantProjectKey);
  EXPECT_EQ(got.repoName, c.wantRepoName);
}

// The lambda turns each row's name into the test's name, so a failure reports which request broke.
INSTANTIATE_TEST_SUITE_P(Requests, GitCommandTest, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A text that is not a git command comes back as a single word that still carries its length
// prefix. This shows the prefix is stripped only on the git path.
TEST(GitCommandArgsTest, TextWithoutGitIsOneWordWithItsLengthBytes) {
  const std::string text = payload("ls -la");
  EXPECT_EQ(toGitCmdArgs(text), std::vector<std::string>{text});
}

// Request texts a hostile client might send: pieces of valid commands mixed with separators,
// quotes, traversal elements, control bytes and non-ASCII, or a valid command mutated bytewise.
class HostileRequests {
 public:
  // Chooses between the two generators with equal odds. Mutated copies of a valid command land
  // near the accepted cases more often than random joins do.
  std::string Next() {
    return coin_(rng_) == 0 ? joinPieces() : mutate("git-upload-pack '/PROJ/repo.git'");
  }

 private:
  // The sv literals keep the length of every piece. The "\0" piece is therefore one NUL byte and
  // not an empty string. Count and pick share rng_, so the sequence depends only on the seed.
  std::string joinPieces() {
    using namespace std::string_view_literals;
    // clang-format off
    static constexpr std::array pieces{
        "git-upload-pack"sv, "git-receive-pack"sv, "git"sv, " "sv, "  "sv, "'"sv, "\""sv, "/"sv,
        "//"sv, "."sv, ".."sv, ".git"sv, "PROJ"sv, "repo"sv, "a"sv, "Z"sv, "_"sv, "-"sv, "\\"sv,
        "\0"sv, "\n"sv, "\xC3\x96"sv, "\xFF"sv, "%2e"sv, "~"sv, "$(id)"sv};
    // clang-format on
    std::uniform_int_distribution<std::size_t> count(1, 12), pick(0, pieces.size() - 1);
    std::string text;
    for (auto n = count(rng_); n > 0; --n) text += pieces[pick(rng_)];
    return text;
  }
  // Makes 1 to 3 edits, each an insertion, a deletion or a byte replacement of any value from 0 to
  // 255. The position may equal the text's size. Only an insertion uses that position, as an
  // append, and the other two edits skip it. Repeated deletions can shrink the text down to empty.
  std::string mutate(std::string text) {
    std::uniform_int_distribution<int> edits(1, 3), kind(0, 2), byte(0, 255);
    for (auto n = edits(rng_); n > 0; --n) {
      // The range is rebuilt on each edit because earlier insertions and deletions change the
      // length.
      std::uniform_int_distribution<std::size_t> at(0, text.size());
      const auto pos = at(rng_);
      const auto c = static_cast<char>(byte(rng_));
      switch (kind(rng_)) {
        case 0:
          text.insert(pos, 1, c);
          break;
        case 1:
          if (pos < text.size()) text.erase(pos, 1);
          break;
        default:
          if (pos < text.size()) text[pos] = c;
      }
    }
    return text;
  }

  std::mt19937 rng_{20261216};  // fixed: a failure can be replayed
  std::uniform_int_distribution<int> coin_{0, 1};
};

// A refused request is not checked further, since only accepted requests reach git-shell and the
// file system.
TEST(GitCommandFuzzTest, AcceptedRequestsNameOnlyPlainRepositoriesUnderTheRoot) {
  HostileRequests requests;
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    const auto text = requests.Next();
    const auto got = parse(toGitCmdArgs(payload(text)));
    if (got.outcome != Outcome::Accepted) continue;
    ++accepted;
    // Prints the generated text, with any control or non-ASCII bytes escaped, next to whatever
    // assertion fails below.
    SCOPED_TRACE(::testing::PrintToString(text));
    ASSERT_TRUE(isAllowedGitCmd(got.cmdName));
    ASSERT_TRUE(validProjectKey(got.projectKey));
    // The repository name is checked with its ".git" suffix put back, because parsing removed
    // exactly one suffix.
    ASSERT_TRUE(validGitRepositoryName(got.repoName + ".git"));
    // Nothing that could close the quotes of the git-shell command line.
    ASSERT_EQ(got.projectKey.find_first_of("'\"\\"), std::string::npos);
    ASSERT_EQ(got.repoName.find_first_of("'\"\\"), std::string::npos);
    // The repository lies exactly where its names say, inside the root.
    const auto dir = got.projectKey + "/" + got.repoName + ".git";
    // If repositoryPath had to clean or refuse anything, the result would differ from the plain
    // concatenation. Equality therefore means no name contains a separator, "." or "..".
    ASSERT_EQ(repositoryPath("/srv/git", {"SPACE", got.projectKey, got.repoName + ".git"}),
              "/srv/git/SPACE/" + dir);
  }
  // Without this check, a generator that never produced an accepted request would let the loop
  // pass without testing anything.
  EXPECT_GT(accepted, 0) << "the generator never reached an accepted request";
}

}  // namespace
}  // namespace taskoro::sshd::handler::channel
