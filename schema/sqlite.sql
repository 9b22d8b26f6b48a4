-- Tables the daemon reads, for the embedded SQLite database. The service owns the real schema; this one
-- serves tests and local setups. Keys and indexes are those the daemon's look-ups need.

CREATE TABLE space (
  id INTEGER PRIMARY KEY,
  space_key TEXT NOT NULL
);
CREATE UNIQUE INDEX space_space_key ON space (space_key);

CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL,
  space_id BIGINT NOT NULL,
  role_type INTEGER NOT NULL,
  disabled INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX users_space_user ON users (space_id, user_id);

CREATE TABLE user_ssh_key (
  id INTEGER PRIMARY KEY,
  user_id BIGINT NOT NULL,
  fingerprint TEXT NOT NULL
);
CREATE INDEX user_ssh_key_fingerprint ON user_ssh_key (fingerprint);
CREATE INDEX user_ssh_key_user ON user_ssh_key (user_id);

-- A space's allow list is in force only while its restriction row is enabled.
CREATE TABLE space_ip_restriction (
  space_id BIGINT NOT NULL PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0
);

-- mask is NULL or empty for a single address.
CREATE TABLE remote_address (
  id INTEGER PRIMARY KEY,
  space_id BIGINT NOT NULL,
  ip_address TEXT,
  mask TEXT
);
CREATE INDEX remote_address_space ON remote_address (space_id);

CREATE TABLE project (
  id INTEGER PRIMARY KEY,
  project_key TEXT NOT NULL,
  space_id BIGINT NOT NULL
);
CREATE UNIQUE INDEX project_space_key ON project (space_id, project_key);

-- Only type 2 makes a project's repositories reachable.
CREATE TABLE git (
  project_id BIGINT NOT NULL PRIMARY KEY,
  type INTEGER NOT NULL
);

CREATE TABLE repository (
  id INTEGER PRIMARY KEY,
  project_id BIGINT NOT NULL,
  name TEXT NOT NULL
);
CREATE UNIQUE INDEX repository_project_name ON repository (project_id, name);

CREATE TABLE project_user (
  project_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  PRIMARY KEY (project_id, user_id)
);
CREATE INDEX project_user_user ON project_user (user_id);

CREATE TABLE party_user (
  party_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  PRIMARY KEY (party_id, user_id)
);
CREATE INDEX party_user_user ON party_user (user_id);

CREATE TABLE project_party (
  project_id BIGINT NOT NULL,
  party_id BIGINT NOT NULL,
  PRIMARY KEY (project_id, party_id)
);
CREATE INDEX project_party_party ON project_party (party_id);
