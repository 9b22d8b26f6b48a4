/*
 * Maps a statement's text back to its Statement by comparing it with each text of the given
 * QueryStmt set, so an observer can count and time runs per statement.
 */
#include "shared/infrastructure/repository/database/query_observer.hpp"

#include "shared/infrastructure/repository/database/query_stmt.hpp"

namespace taskoro::repository::database {

Statement StatementOf(const QueryStmt& stmts, std::string_view sql) {
  // The array order must match the enum, because index i is cast to the enumerator at position i.
  // If two texts were equal, the earlier one would win. Any other text gives Other.
  const std::array<std::string_view, kStatements - 1> texts{
      stmts.SpaceFindBySpaceKey(),
      stmts.EnterpriseSpaceGetOnlyOnce(),
      stmts.UserFindBySpaceIDAndFingerprint(),
      stmts.RemoteAddressFindBySpaceId(),
      stmts.GitRepoFindByProjectKeyAndRepoName(),
      stmts.ProjectUserFindBySpaceIDAndProjectIDAndUserID(),
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == sql) return static_cast<Statement>(i);
  }
  return Statement::Other;
}

}  // namespace taskoro::repository::database
