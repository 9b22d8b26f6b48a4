/*
 * Tests the two path helpers. cleanPath reduces a path by pure text rules: it merges repeated
 * slashes and drops "." and a trailing slash. It resolves ".." against the element before it,
 * drops ".." at the root of an absolute path, and keeps a leading ".." in a relative one.
 * repositoryPath cleans the root and appends the names. It refuses with nullopt when a name is
 * empty, is "." or "..", or holds a slash.
 */
#include "sshd/handler/channel/repository_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace taskoro::sshd::handler::channel {
namespace {

struct CleanCase {
  std::string path;
  std::string want;
};

class CleanPathTest : public ::testing::TestWithParam<CleanCase> {};

// An empty path yields ".", and "a/.." also becomes "." after its elements cancel out.
TEST_P(CleanPathTest, GivesTheShortestEquivalent) {
  EXPECT_EQ(cleanPath(GetParam().path), GetParam().want);
}

// "/../srv" gives "/srv", because nothing lies above the root. "a/../.." gives "..", because a
// relative path keeps a ".." that nothing cancels.
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanPathTest,
    ::testing::Values(CleanCase{"", "."}, CleanCase{"/", "/"}, CleanCase{"//srv//git/", "/srv/git"},
                      CleanCase{"/srv/./git/.", "/srv/git"}, CleanCase{"/srv/x/../git", "/srv/git"},
                      CleanCase{"/../srv", "/srv"}, CleanCase{"a/../..", ".."},
                      CleanCase{"../a/./b/", "../a/b"}, CleanCase{"a/..", "."}));

struct RepoCase {
  const char* name;
  std::string root;
  std::vector<std::string> names;
  std::optional<std::string> want;
};

class RepositoryPathTest : public ::testing::TestWithParam<RepoCase> {};

// Either the joined path or nullopt when any name would leave its place under the root.
TEST_P(RepositoryPathTest, JoinsOnlyPlainNamesUnderTheRoot) {
  EXPECT_EQ(repositoryPath(GetParam().root, GetParam().names), GetParam().want);
}

// An empty root leaves a relative path of only the names. A root of "/" gives a single leading
// slash, not two.
INSTANTIATE_TEST_SUITE_P(
    Roots, RepositoryPathTest,
    ::testing::Values(
        RepoCase{
            "Hosted", "/srv/git", {"SPACE", "PROJ", "repo.git"}, "/srv/git/SPACE/PROJ/repo.git"},
        RepoCase{"TrailingSlashRoot",
                 "/srv/git/",
                 {"SPACE", "PROJ", "repo.git"},
                 "/srv/git/SPACE/PROJ/repo.git"},
        RepoCase{"UncleanRoot", "/srv//git/./x/..", {"PROJ", "repo.git"}, "/srv/git/PROJ/repo.git"},
        RepoCase{"RelativeRoot", "repos", {"PROJ", "repo.git"}, "repos/PROJ/repo.git"},
        RepoCase{"EmptyRoot", "", {"PROJ", "repo.git"}, "PROJ/repo.git"},
        RepoCase{"FileSystemRoot", "/", {"PROJ", "repo.git"}, "/PROJ/repo.git"},
        RepoCase{"QuoteIsAPlainName", "/srv/git", {"it's", "P", "r.git"}, "/srv/git/it's/P/r.git"},
        RepoCase{"ParentSpace", "/srv/git", {"..", "PROJ", "repo.git"}, std::nullopt},
        RepoCase{"ClimbingSpace", "/srv/git", {"../x", "PROJ", "repo.git"}, std::nullopt},
        RepoCase{"NestedSpace", "/srv/git", {"a/b", "PROJ", "repo.git"}, std::nullopt},
        RepoCase{"DotSpace", "/srv/git", {".", "PROJ", "repo.git"}, std::nullopt},
        RepoCase{"EmptySpace", "/srv/git", {"", "PROJ", "repo.git"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace taskoro::sshd::handler::channel
