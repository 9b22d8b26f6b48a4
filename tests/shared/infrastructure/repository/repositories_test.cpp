/*
 * Runs one table of lookups through all six database-backed repositories, against SQLite and
 * against MySQL and PostgreSQL over TCP and over Unix sockets. SetUp loads the fixture rows, opens
 * one DB and builds every repository on it. Each case returns its answer as one line of text,
 * compared whole, or by prefix where the database client's text follows. An exec helper changes
 * the data behind the open DB for the case that empties the space table. TearDown closes the DB
 * and deletes the SQLite file.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "shared/infrastructure/repository/enterprise_space_repository_on_db.hpp"
#include "shared/infrastructure/repository/git_repository_repository_on_db.hpp"
#include "shared/infrastructure/repository/project_user_repository_on_db.hpp"
#include "shared/infrastructure/repository/remote_address_repository_on_db.hpp"
#include "shared/infrastructure/repository/space_repository_on_db.hpp"
#include "shared/infrastructure/repository/user_repository_on_db.hpp"
#include "tests/shared/infrastructure/repository/backends.hpp"
#include "tests/shared/infrastructure/repository/fixture_rows.hpp"

namespace taskoro::repository {
namespace {

namespace db = testing::db;
using model::ProjectID;
using model::SpaceId;
using testing::Backend;
using testing::FixtureRows;
using testing::kHostileFingerprint;
using testing::kHostileKey;
using testing::kLongKey;
using testing::Name;
using testing::Open;
using testing::Prepare;
using testing::ServerOf;

// All repositories share db, so closing it in TearDown ends them all.
struct Repositories {
  std::shared_ptr<database::DB> db;
  std::shared_ptr<model::SpaceRepository> spaces;
  std::shared_ptr<model::EnterpriseSpaceRepository> enterprise;
  std::shared_ptr<model::UserRepository> users;
  std::shared_ptr<model::RemoteAddressRepository> addresses;
  std::shared_ptr<model::GitRepositoryRepository> repos;
  std::shared_ptr<model::ProjectUserRepository> members;
};

// Every answer as one line of text, so that one table can hold the cases of all six finders.
template <class T, class Show>
std::string describe(const util::Lookup<T>& found, Show show) {
  // Three outcomes: the look-up failed, it found nothing, or it found a value that show formats.
  if (!found) return "error: " + found.error().what();
  return *found ? show(**found) : "nothing";
}

std::string show(const model::Space& s) {
  return fmt::format("space {} {}", s.ID.Value(), s.SpaceKey);
}

std::string describe(const util::Result<std::vector<model::RemoteAddress>>& list) {
  if (!list) return "error: " + list.error().what();
  std::vector<std::string> entries;
  for (const auto& a : *list) entries.push_back(a.IpAddress + "/" + a.Mask);
  std::sort(entries.begin(), entries.end());  // the database's order is its own
  return fmt::format("[{}]", fmt::join(entries, " "));
}

// One named lookup, run against whichever backend the test is parameterised with.
struct LookupCase {
  std::string name;
  std::function<std::string(Repositories&)> call;
  std::string expected;
  bool prefixOnly = false;  // the rest is the database client's own text
};

// Runs sql directly on the DB and reports only how many rows it returned, or the error.
std::string countOf(database::DB& db, const std::string& sql, const database::Params& params) {
  auto rows = db.Query(sql, params);
  if (!rows) return "error: " + rows.error().what();
  return fmt::format("{} rows", rows->size());
}

// The table is built once and reused by every backend's run. Cases run in order, and the last
// relies on all the earlier ones having run.
const std::vector<LookupCase>& lookupCases() {
  static const std::vector<LookupCase> cases = {
      {"space by key",
       [](Repositories& r) { return describe(r.spaces->FindBySpaceKey("demo"), show); },
       "space 1 demo"},
      {"unknown space key",
       [](Repositories& r) { return describe(r.spaces->FindBySpaceKey("nope"), show); }, "nothing"},
      {"space key with SQL in it is only a value",
       [](Repositories& r) { return describe(r.spaces->FindBySpaceKey("demo' OR '1'='1"), show); },
       "nothing"},
      {"long space key read back whole",
       [](Repositories& r) { return describe(r.spaces->FindBySpaceKey(kLongKey), show); },
       "space 7 " + kLongKey},
      {"space key with quotes read back unchanged",
       [](Repositories& r) { return describe(r.spaces->FindBySpaceKey(kHostileKey), show); },
       std::string("space 6 ") + kHostileKey},

      {"key of a role 94 user",
       [](Repositories& r) {
         // Alice has role 94, is enabled and is in space 1, so her key is found.
         return describe(r.users->FindByFingerprint(SpaceId(1), "01:aa"),
                         [](const model::User& u) { return "user " + u.UserID; });
       },
       "user alice"},
      {"key of a role 255 user",
       [](Repositories& r) {
         // Bob has role 255.
         return describe(r.users->FindByFingerprint(SpaceId(1), "02:bb"),
                         [](const model::User& u) { return "user " + u.UserID; });
       },
       "user bob"},
      {"key of a disabled user",
       [](Repositories& r) {
         // Carol has role 94 but is disabled.
         return describe(r.users->FindByFingerprint(SpaceId(1), "03:cc"),
                         [](const model::User& u) { return "user " + u.UserID; });
       },
       "nothing"},
      {"key of a user with another role",
       [](Repositories& r) {
         // Dave is enabled but has role 1, which is neither 94 nor 255.
         return describe(r.users->FindByFingerprint(SpaceId(1), "04:dd"),
                         [](const model::User& u) { return "user " + u.UserID; });
       },
       "nothing"},
      {"key of a user of another space",
       [](Repositories& r) {
         // Erin's key is looked up in space 1, while she belongs to space 2.
         return describe(r.users->FindByFingerprint(SpaceId(1), "05:ee"),
                         [](const model::User& u) { return "user " + u.UserID; });
       },
       "nothing"},
      {"key in its own space",
       [](Repositories& r) {
         // The same key is found once the space matches.
         return describe(r.users->FindByFingerprint(SpaceId(2), "05:ee"),
                         [](const model::User& u) { return "user " + u.UserID; });
       },
       "user erin"},
      {"fingerprint with quotes read back unchanged",
       [](Repositories& r) {
         // The fingerprint with quotes is matched as exact text, so it finds alice's second key.
         return describe(r.users->FindByFingerprint(SpaceId(1), kHostileFingerprint),
                         [](const model::User& u) { return "user " + u.UserID; });
       },
       "user alice"},

      {"allow list in force, NULL mask read as empty",
       [](Repositories& r) { return describe(r.addresses->FindBySpaceId(SpaceId(1))); },
       "[10.0.0.1/ 192.168.1.0/24]"},
      {"NULL ip_address fails the whole list",
       [](Repositories& r) { return describe(r.addresses->FindBySpaceId(SpaceId(5))); },
       "error: failed to find remote address: id=5: ", true},
      {"space without entries",
       [](Repositories& r) { return describe(r.addresses->FindBySpaceId(SpaceId(2))); }, "[]"},
      {"entries without a restriction row",
       [](Repositories& r) { return describe(r.addresses->FindBySpaceId(SpaceId(3))); }, "[]"},
      {"entries of a list switched off",
       [](Repositories& r) { return describe(r.addresses->FindBySpaceId(SpaceId(4))); }, "[]"},

      {"repository of a git project",
       [](Repositories& r) {
         // Project key PROJ exists in spaces 1 and 2. Repository 1000 belongs to project 100,
         // which is in space 1 and has git type 2.
         return describe(r.repos->FindByProjectKeyAndRepoName(SpaceId(1), "PROJ", "app"),
                         [](const model::GitRepository& g) {
                           return fmt::format("repo {} {} project {}", g.ID.Value(), g.Name,
                                              g.ProjectID.Value());
                         });
       },
       "repo 1000 app project 100"},
      {"same project key in another space",
       [](Repositories& r) {
         // In space 2, PROJ is project 103, which also has a repository named "app", with id 1004.
         return describe(r.repos->FindByProjectKeyAndRepoName(SpaceId(2), "PROJ", "app"),
                         [](const model::GitRepository& g) {
                           return fmt::format("repo {} {} project {}", g.ID.Value(), g.Name,
                                              g.ProjectID.Value());
                         });
       },
       "repo 1004 app project 103"},
      {"repository name of a project in another space",
       [](Repositories& r) {
         // "elsewhere" belongs to project 103 in space 2, not to PROJ in space 1.
         return describe(r.repos->FindByProjectKeyAndRepoName(SpaceId(1), "PROJ", "elsewhere"),
                         [](const model::GitRepository& g) { return g.Name; });
       },
       "nothing"},
      // A case-insensitive collation (MariaDB's) finds the stored "app"; the name is still the
      // caller's. Other databases find nothing.
      {"repository name as the caller spelt it",
       [](Repositories& r) {
         // Accepts either no row, or a row whose Name is the caller's "APP" rather than the stored
         // "app".
         auto found = r.repos->FindByProjectKeyAndRepoName(SpaceId(1), "PROJ", "APP");
         if (found && (!*found || (*found)->Name == "APP")) return std::string("as spelt");
         return describe(found, [](const model::GitRepository& g) { return g.Name; });
       },
       "as spelt"},
      {"project without a git row",
       [](Repositories& r) {
         // Project 101 has a repository named app but no git row.
         return describe(r.repos->FindByProjectKeyAndRepoName(SpaceId(1), "NOGIT", "app"),
                         [](const model::GitRepository& g) { return g.Name; });
       },
       "nothing"},
      {"project with git type other than 2",
       [](Repositories& r) {
         // Project 102 has git type 3.
         return describe(r.repos->FindByProjectKeyAndRepoName(SpaceId(1), "GIT3", "app"),
                         [](const model::GitRepository& g) { return g.Name; });
       },
       "nothing"},

      {"direct member",
       [](Repositories& r) {
         // Alice is a member of project 100 through a project_user row.
         return describe(r.members->FindByProjectIDAndUserID(SpaceId(1), ProjectID(100), "alice"),
                         [](const model::ProjectUser& m) {
                           return fmt::format("member {} {}", m.ProjectID.Value(),
                                              m.UserID.Value());
                         });
       },
       "member 100 10"},
      {"member through a group",
       [](Repositories& r) {
         // Bob has no project_user row. He reaches project 100 through party 7, which
         // project_party links to it.
         return describe(r.members->FindByProjectIDAndUserID(SpaceId(1), ProjectID(100), "bob"),
                         [](const model::ProjectUser& m) {
                           return fmt::format("member {} {}", m.ProjectID.Value(),
                                              m.UserID.Value());
                         });
       },
       "member 100 11"},
      {"member both ways",
       [](Repositories& r) {
         // Frank is a member through a project_user row and through party 7, yet one ProjectUser
         // comes back.
         return describe(r.members->FindByProjectIDAndUserID(SpaceId(1), ProjectID(100), "frank"),
                         [](const model::ProjectUser& m) {
                           return fmt::format("member {} {}", m.ProjectID.Value(),
                                              m.UserID.Value());
                         });
       },
       "member 100 15"},
      {"member both ways is one row of the statement",
       [](Repositories& r) {
         // Runs the finder's own statement directly, with 100 twice, then space 1 and "frank", to
         // show that it returns one row, not one for each way of membership.
         return countOf(
             *r.db, std::string(r.db->QueryStmt().ProjectUserFindBySpaceIDAndProjectIDAndUserID()),
             {std::int64_t{100}, std::int64_t{100}, std::int64_t{1}, std::string("frank")});
       },
       "1 rows"},
      {"disabled member",
       [](Repositories& r) {
         // Carol has a project_user row but is disabled.
         return describe(r.members->FindByProjectIDAndUserID(SpaceId(1), ProjectID(100), "carol"),
                         [](const model::ProjectUser&) { return "member"; });
       },
       "nothing"},
      {"member with another role",
       [](Repositories& r) {
         // Dave has a project_user row but has role 1.
         return describe(r.members->FindByProjectIDAndUserID(SpaceId(1), ProjectID(100), "dave"),
                         [](const model::ProjectUser&) { return "member"; });
       },
       "nothing"},
      {"member from another space",
       [](Repositories& r) {
         // Erin has a project_user row for project 100 but belongs to space 2.
         return describe(r.members->FindByProjectIDAndUserID(SpaceId(1), ProjectID(100), "erin"),
                         [](const model::ProjectUser&) { return "member"; });
       },
       "nothing"},
      {"not a member",
       [](Repositories& r) {
         // Project 101 has no members at all.
         return describe(r.members->FindByProjectIDAndUserID(SpaceId(1), ProjectID(101), "alice"),
                         [](const model::ProjectUser&) { return "member"; });
       },
       "nothing"},

      {"one of several spaces for the enterprise edition",
       [](Repositories& r) {
         // The database decides which space comes back, so any of ids 1 to 7 passes. Any other id
         // is shown in full so the failure message says what was found.
         return describe(r.enterprise->GetOnlyOnce(), [](const model::Space& s) {
           return s.ID.Value() >= 1 && s.ID.Value() <= 7 ? "one of the spaces" : show(s);
         });
       },
       "one of the spaces"},
      // Last: the hostile values above went through the statements without changing them.
      {"tables intact after hostile values",
       [](Repositories& r) { return countOf(*r.db, "SELECT id FROM space", {}); }, "7 rows"},
  };
  return cases;
}

class RepositoriesTest : public ::testing::TestWithParam<Backend> {
 protected:
  // This Prepare overload takes only the backend, and for SQLite config_.Name is the file that
  // TearDown removes.
  void SetUp() override {
    auto config = Prepare(GetParam(), FixtureRows());
    ASSERT_TRUE(config) << config.error().what();
    config_ = *config;
    auto db = Open(config_);
    ASSERT_TRUE(db) << db.error().what();
    r_ = Repositories{*db,
                      NewSpaceRepositoryOnDB(*db),
                      NewEnterpriseSpaceRepositoryOnDB(*db),
                      NewUserRepositoryOnDB(*db),
                      NewRemoteAddressRepositoryOnDB(*db),
                      NewGitRepositoryRepositoryOnDB(*db),
                      NewProjectUserRepositoryOnDB(*db)};
  }

  void TearDown() override {
    // r_.db is empty if SetUp failed before building the repositories.
    if (r_.db) r_.db->Close();
    if (GetParam() == Backend::Sqlite) std::filesystem::remove(config_.Name);
  }

  // Runs sql outside the open DB: SQLite writes straight to the file named in the config, and
  // other backends go through the shared server. A failure to get the server is passed on as the
  // error.
  util::Result<void> exec(const std::string& sql) {
    if (GetParam() == Backend::Sqlite) return db::SqliteExec(config_.Name, sql);
    auto server = ServerOf(GetParam());
    if (!server) return std::unexpected(server.error());
    return (*server)->Exec(sql);
  }

  model::DatabaseConfig config_;
  Repositories r_;
};

TEST_P(RepositoriesTest, AnswersTheTableOfLookups) {
  // Every case runs even after a failure, and the case name is printed with any mismatch.
  for (const auto& c : lookupCases()) {
    const std::string answer = c.call(r_);
    // Prefix cases end in the client's own text, which differs between databases.
    if (c.prefixOnly) {
      EXPECT_TRUE(answer.starts_with(c.expected)) << c.name << ": " << answer;
    } else {
      EXPECT_EQ(answer, c.expected) << c.name;
    }
  }
}

TEST_P(RepositoriesTest, GetOnlyOnceOnAnEmptySpaceTableFindsNothing) {
  // Empties the table through exec, then checks that GetOnlyOnce reports nothing rather than an
  // error.
  ASSERT_TRUE(exec("DELETE FROM space;"));
  EXPECT_EQ(describe(r_.enterprise->GetOnlyOnce(), show), "nothing");
}

// All five backends run the lookup table, and Name gives each its test-name suffix.
INSTANTIATE_TEST_SUITE_P(AllDatabases, RepositoriesTest,
                         ::testing::Values(Backend::Sqlite, Backend::MysqlTcp, Backend::MysqlUnix,
                                           Backend::PostgresTcp, Backend::PostgresUnix),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
}  // namespace taskoro::repository
