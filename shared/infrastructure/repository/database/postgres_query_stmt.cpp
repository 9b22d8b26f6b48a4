/*
 * PostgresQueryStmt returns the same lookups as the MySQL texts, written with the numbered
 * placeholders that libpq prepares. Each number stands for one value, and the values are given in
 * the same order as the MySQL statements expect. Because both drivers take one parameter list, one
 * call site can serve either server.
 */
#include "shared/infrastructure/repository/database/query_stmt.hpp"

namespace taskoro::repository::database {

// One parameter, the space key.
std::string_view PostgresQueryStmt::SpaceFindBySpaceKey() const {
  return R"(
    SELECT id, space_key
    FROM space
    WHERE space_key = $1
)";
}

// Takes no parameter. Without ORDER BY, which row is returned is left to the server.
std::string_view PostgresQueryStmt::EnterpriseSpaceGetOnlyOnce() const {
  return R"(
    SELECT id, space_key
    FROM space
    LIMIT 1
)";
}

// $1 is the space id and $2 the fingerprint. Disabled users and users with other role types are
// left out.
std::string_view PostgresQueryStmt::UserFindBySpaceIDAndFingerprint() const {
  return R"(
    SELECT users.user_id
    FROM user_ssh_key
      JOIN users ON (users.id = user_ssh_key.user_id)
    WHERE users.space_id = $1
      AND user_ssh_key.fingerprint = $2
      AND users.role_type IN (94, 255)
      AND users.disabled = 0
)";
}

// A bool parameter is sent as the text true or false. The server takes the type of $2 from the
// enabled column it is compared with.
std::string_view PostgresQueryStmt::RemoteAddressFindBySpaceId() const {
  return R"(
    SELECT remote_address.ip_address, remote_address.mask
    FROM remote_address
      JOIN space_ip_restriction ON (space_ip_restriction.space_id = remote_address.space_id)
    WHERE remote_address.space_id = $1
      AND space_ip_restriction.enabled = $2
)";
}

// The parameters are the project key, the space id and the repository name. The subquery must
// yield at most one project, or the statement fails.
std::string_view PostgresQueryStmt::GitRepoFindByProjectKeyAndRepoName() const {
  return R"(
    SELECT repository.id, repository.project_id
    FROM repository
      JOIN git ON repository.project_id = git.project_id
    WHERE git.type = 2
      AND repository.project_id = (SELECT id FROM project WHERE project_key = $1 AND space_id = $2)
      AND repository.name = $3
)";
}

// $1 and $2 both carry the project id. A single number could have served both, but two keep the
// argument order the same as the MySQL text with its two marks.
std::string_view PostgresQueryStmt::ProjectUserFindBySpaceIDAndProjectIDAndUserID() const {
  return R"(
    SELECT pu.project_id, pu.user_id
    FROM (
        SELECT project_id, user_id
        FROM project_user
        WHERE project_id = $1
      UNION
        SELECT project_party.project_id AS project_id, party_user.user_id AS user_id
        FROM party_user
          JOIN project_party ON (project_party.party_id = party_user.party_id)
        WHERE project_party.project_id = $2
    ) pu
      JOIN users ON (users.id = pu.user_id)
      JOIN space ON (space.id = users.space_id)
    WHERE space.id = $3
      AND users.user_id = $4
      AND users.role_type IN (94, 255)
      AND users.disabled = 0
)";
}

}  // namespace taskoro::repository::database
