/*
 * Supplies the table rows and the matching special values that the repository tests look up. Each
 * constant pairs with a row in kRows, or with the row FixtureRows appends: quoting and SQL text
 * stored as data, a key longer than a driver's first read buffer, and combinations of role,
 * disabled flag, space, git type and membership that the finders must include or exclude.
 */
#pragma once
// Fixture rows shared by the repository tests: INSERT statements valid in every dialect.

#include <string>

namespace taskoro::testing {

// Values that would change a statement if they were pasted into its text.
inline constexpr const char* kHostileKey = "o'hara\"; DROP TABLE space; --";
// Stored as the SSH key with id 6, belonging to alice (user 10), with its quotes doubled inside
// kRows.
inline constexpr const char* kHostileFingerprint = "aa:bb' OR '1'='1";

// Longer than the first buffer a driver reads a column into.
inline const std::string kLongKey(200, 'k');

// The space with id 6 holds kHostileKey, written with its single quote doubled as SQL requires.
// Seven spaces exist once FixtureRows adds id 7.
inline constexpr const char* kRows = R"(
INSERT INTO space (id, space_key) VALUES
  (1, 'demo'), (2, 'other'), (3, 'nolist'), (4, 'off'), (5, 'nullip'),
  (6, 'o''hara"; DROP TABLE space; --');

-- alice 94, bob 255 through a group, carol disabled, dave role 1, erin in another space,
-- frank both a direct and a group member.
INSERT INTO users (id, user_id, space_id, role_type, disabled) VALUES
  (10, 'alice', 1, 94, 0), (11, 'bob', 1, 255, 0), (12, 'carol', 1, 94, 1),
  (13, 'dave', 1, 1, 0), (14, 'erin', 2, 94, 0), (15, 'frank', 1, 255, 0);

INSERT INTO user_ssh_key (id, user_id, fingerprint) VALUES
  (1, 10, '01:aa'), (2, 11, '02:bb'), (3, 12, '03:cc'), (4, 13, '04:dd'), (5, 14, '05:ee'),
  (6, 10, 'aa:bb'' OR ''1''=''1');

-- Space 3 has entries but no restriction row, space 4 has its list switched off.
INSERT INTO space_ip_restriction (space_id, enabled) VALUES (1, TRUE), (4, FALSE), (5, TRUE);
INSERT INTO remote_address (id, space_id, ip_address, mask) VALUES
  (1, 1, '192.168.1.0', '24'), (2, 1, '10.0.0.1', NULL), (3, 3, '172.16.0.0', '12'),
  (4, 4, '172.16.0.0', '12'), (5, 5, NULL, '8');

INSERT INTO project (id, project_key, space_id) VALUES
  (100, 'PROJ', 1), (101, 'NOGIT', 1), (102, 'GIT3', 1), (103, 'PROJ', 2);
INSERT INTO git (project_id, type) VALUES (100, 2), (102, 3), (103, 2);
INSERT INTO repository (id, project_id, name) VALUES
  (1000, 100, 'app'), (1001, 101, 'app'), (1002, 102, 'app'), (1003, 103, 'elsewhere'),
  (1004, 103, 'app');

INSERT INTO project_user (project_id, user_id) VALUES
  (100, 10), (100, 12), (100, 13), (100, 14), (100, 15);
INSERT INTO party_user (party_id, user_id) VALUES (7, 11), (7, 15);
INSERT INTO project_party (project_id, party_id) VALUES (100, 7);
)";

// kLongKey is a runtime string and cannot sit inside the constexpr kRows, so its row is appended
// here as space 7.
inline std::string FixtureRows() {
  return kRows + ("INSERT INTO space (id, space_key) VALUES (7, '" + kLongKey + "');");
}

}  // namespace taskoro::testing
