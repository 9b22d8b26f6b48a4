/*
 * MySQLQueryStmt returns fixed SQL texts for the lookups the repository runs. Each parameter is a
 * '?', bound by position, so a caller passes the values in the order the marks appear. Each text
 * runs as a server-side prepared statement. The PostgreSQL texts match these, with numbered
 * placeholders.
 */
#include "shared/infrastructure/repository/database/query_stmt.hpp"

namespace taskoro::repository::database {

// One parameter, the space key.
std::string_view MySQLQueryStmt::SpaceFindBySpaceKey() const {
  return R"(
    SELECT id, space_key
    FROM space
    WHERE space_key = ?
)";
}

// Takes no parameter. Without ORDER BY, which row is returned is left to the server.
std::string_view MySQLQueryStmt::EnterpriseSpaceGetOnlyOnce() const {
  return R"(
    SELECT id, space_key
    FROM space
    LIMIT 1
)";
}

// The parameters are the space id and then the key fingerprint. A user is returned only if not
// disabled and with one of the listed role types.
std::string_view MySQLQueryStmt::UserFindBySpaceIDAndFingerprint() const {
  return R"(
    SELECT users.user_id
    FROM user_ssh_key
      JOIN users ON (users.id = user_ssh_key.user_id)
    WHERE users.space_id = ?
      AND user_ssh_key.fingerprint = ?
      AND users.role_type IN (94, 255)
      AND users.disabled = 0
)";
}

// The second parameter is compared with the restriction's enabled column.
std::string_view MySQLQueryStmt::RemoteAddressFindBySpaceId() const {
  return R"(
    SELECT remote_address.ip_address, remote_address.mask
    FROM remote_address
      JOIN space_ip_restriction ON (space_ip_restriction.space_id = remote_address.space_id)
    WHERE remote_address.space_id = ?
      AND space_ip_restriction.enabled = ?
)";
}

// The parameters are the project key, the space id and the repository name. The subquery must
// yield at most one project, or the server fails the statement.
std::string_view MySQLQueryStmt::GitRepoFindByProjectKeyAndRepoName() const {
  return R"(
    SELECT repository.id, repository.project_id
    FROM repository
      JOIN git ON repository.project_id = git.project_id
    WHERE git.type = 2
      AND repository.project_id = (SELECT id FROM project WHERE project_key = ? AND space_id = ?)
      AND repository.name = ?
)";
}

// A '?' cannot be reused, so the project id is passed twice, once for each UNION branch, before
// the space id and user id. UNION removes a user who is a member both directly and through a
// party.
std::string_view MySQLQueryStmt::ProjectUserFindBySpaceIDAndProjectIDAndUserID() const {
  return R"(
    SELECT pu.project_id, pu.user_id
    FROM (
        SELECT project_id, user_id
        FROM project_user
        WHERE project_id = ?
      UNION
        SELECT project_party.project_id AS project_id, party_user.user_id AS user_id
        FROM party_user
          JOIN project_party ON (project_party.party_id = party_user.party_id)
        WHERE project_party.project_id = ?
    ) pu
      JOIN users ON (users.id = pu.user_id)
      JOIN space ON (space.id = users.space_id)
    WHERE space.id = ?
      AND users.user_id = ?
      AND users.role_type IN (94, 255)
      AND users.disabled = 0
)";
}

}  // namespace taskoro::repository::database
