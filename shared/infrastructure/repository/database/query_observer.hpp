#pragma once
// What a database handle tells about each statement it ran, for the daemon's metrics.

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace taskoro::repository::database {

class QueryStmt;

// The statements of a QueryStmt set, and Other for any text outside it.
enum class Statement {
  SpaceFindBySpaceKey,
  EnterpriseSpaceGetOnlyOnce,
  UserFindBySpaceIDAndFingerprint,
  RemoteAddressFindBySpaceId,
  GitRepoFindByProjectKeyAndRepoName,
  ProjectUserFindBySpaceIDAndProjectIDAndUserID,
  Other,
};
inline constexpr std::size_t kStatements = static_cast<std::size_t>(Statement::Other) + 1;

// Which statement of `stmts` the text `sql` is.
Statement StatementOf(const QueryStmt& stmts, std::string_view sql);

class QueryObserver {
 public:
  virtual ~QueryObserver() = default;
  // Called from the querying thread once a statement has run; `took` includes the wait for a
  // pooled connection, as the caller saw it.
  virtual void Observed(Statement stmt, std::chrono::nanoseconds took, bool failed) = 0;
};

}  // namespace taskoro::repository::database
