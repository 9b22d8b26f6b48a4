#pragma once
// The texts of the statements the daemon runs, one set per SQL dialect. The sets are stateless
// and their texts constant; parameters are positional and in the same order in both dialects.

#include <string_view>

namespace taskoro::repository::database {

class QueryStmt {
 public:
  virtual ~QueryStmt() = default;

  // (space key) -> id, space_key
  virtual std::string_view SpaceFindBySpaceKey() const = 0;
  // () -> id, space_key of one space
  virtual std::string_view EnterpriseSpaceGetOnlyOnce() const = 0;
  // (space id, fingerprint) -> users.user_id
  virtual std::string_view UserFindBySpaceIDAndFingerprint() const = 0;
  // (space id, true) -> ip_address, mask
  virtual std::string_view RemoteAddressFindBySpaceId() const = 0;
  // (project key, space id, repository name) -> repository.id, repository.project_id
  virtual std::string_view GitRepoFindByProjectKeyAndRepoName() const = 0;
  // (project id, project id, space id, textual user id) -> pu.project_id, pu.user_id
  virtual std::string_view ProjectUserFindBySpaceIDAndProjectIDAndUserID() const = 0;
};

// "?" placeholders; also serves SQLite.
class MySQLQueryStmt final : public QueryStmt {
 public:
  std::string_view SpaceFindBySpaceKey() const override;
  std::string_view EnterpriseSpaceGetOnlyOnce() const override;
  std::string_view UserFindBySpaceIDAndFingerprint() const override;
  std::string_view RemoteAddressFindBySpaceId() const override;
  std::string_view GitRepoFindByProjectKeyAndRepoName() const override;
  std::string_view ProjectUserFindBySpaceIDAndProjectIDAndUserID() const override;
};

// "$1", "$2", ... placeholders.
class PostgresQueryStmt final : public QueryStmt {
 public:
  std::string_view SpaceFindBySpaceKey() const override;
  std::string_view EnterpriseSpaceGetOnlyOnce() const override;
  std::string_view UserFindBySpaceIDAndFingerprint() const override;
  std::string_view RemoteAddressFindBySpaceId() const override;
  std::string_view GitRepoFindByProjectKeyAndRepoName() const override;
  std::string_view ProjectUserFindBySpaceIDAndProjectIDAndUserID() const override;
};

}  // namespace taskoro::repository::database
