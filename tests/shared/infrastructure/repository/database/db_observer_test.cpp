/*
 * Checks the query observer attached to a DB handle. Every statement is reported with its
 * Statement name, a positive duration and whether it failed. StatementOf names a statement text by
 * looking it up in one dialect's statement set.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "shared/infrastructure/repository/database/db.hpp"
#include "tests/support/temp_dir.hpp"

namespace taskoro::repository::database {
namespace {

// One observation; the duration is checked when it arrives, not stored.
struct Seen {
  Statement stmt;
  bool failed;
  bool operator==(const Seen&) const = default;
};

class RecordingObserver final : public QueryObserver {
 public:
  void Observed(Statement stmt, std::chrono::nanoseconds took, bool failed) override {
    // Each statement must report a duration above zero, failed ones included.
    EXPECT_GT(took.count(), 0);
    seen.push_back({stmt, failed});
  }
  std::vector<Seen> seen;
};

TEST(DBObserver, HearsEveryStatementByNameAndWhetherItFailed) {
  testing::TempDir dir;
  const auto file = dir.Write("empty.db", "");  // an empty file is an empty database
  auto db = NewSqliteDB(model::DatabaseConfig{.DriverName = "sqlite3", .Name = file.string()});
  ASSERT_TRUE(db.has_value()) << db.error().what();
  auto observer = std::make_shared<RecordingObserver>();
  (*db)->SetObserver(observer);

  // No tables: the statements of the set fail; a text outside the set is "Other".
  (void)(*db)->QueryRow((*db)->QueryStmt().SpaceFindBySpaceKey(), {std::string("demo")});
  (void)(*db)->Query((*db)->QueryStmt().ProjectUserFindBySpaceIDAndProjectIDAndUserID(),
                     {std::int64_t{1}, std::int64_t{1}, std::int64_t{1}, std::string("u")});
  // SELECT 1 needs no table, so it succeeds.
  ASSERT_TRUE((*db)->Query("SELECT 1").has_value());

  // Observations arrive in call order, with the two set statements marked failed.
  EXPECT_EQ(observer->seen, (std::vector<Seen>{
                                {Statement::SpaceFindBySpaceKey, true},
                                {Statement::ProjectUserFindBySpaceIDAndProjectIDAndUserID, true},
                                {Statement::Other, false},
                            }));
  (*db)->Close();
}

TEST(DBObserver, NamesEachStatementOfBothDialects) {
  const MySQLQueryStmt mysql;
  const PostgresQueryStmt postgres;
  // Both dialect sets are checked through the same base interface.
  for (const QueryStmt* stmts :
       {static_cast<const QueryStmt*>(&mysql), static_cast<const QueryStmt*>(&postgres)}) {
    EXPECT_EQ(StatementOf(*stmts, stmts->SpaceFindBySpaceKey()), Statement::SpaceFindBySpaceKey);
    EXPECT_EQ(StatementOf(*stmts, stmts->EnterpriseSpaceGetOnlyOnce()),
              Statement::EnterpriseSpaceGetOnlyOnce);
    EXPECT_EQ(StatementOf(*stmts, stmts->UserFindBySpaceIDAndFingerprint()),
              Statement::UserFindBySpaceIDAndFingerprint);
    EXPECT_EQ(StatementOf(*stmts, stmts->RemoteAddressFindBySpaceId()),
              Statement::RemoteAddressFindBySpaceId);
    EXPECT_EQ(StatementOf(*stmts, stmts->GitRepoFindByProjectKeyAndRepoName()),
              Statement::GitRepoFindByProjectKeyAndRepoName);
    EXPECT_EQ(StatementOf(*stmts, stmts->ProjectUserFindBySpaceIDAndProjectIDAndUserID()),
              Statement::ProjectUserFindBySpaceIDAndProjectIDAndUserID);
  }
  // A PostgreSQL text looked up in the MySQL set is Other, because each lookup matches only that
  // set's own texts.
  EXPECT_EQ(StatementOf(mysql, postgres.SpaceFindBySpaceKey()), Statement::Other);
}

}  // namespace
}  // namespace taskoro::repository::database
