-- Tables the daemon reads, for MySQL and MariaDB. The service owns the real schema; this one
-- serves tests and local setups. Keys and indexes are those the daemon's look-ups need.

CREATE TABLE space (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  space_key VARCHAR(255) NOT NULL,
  UNIQUE KEY space_space_key (space_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE users (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id VARCHAR(255) NOT NULL,
  space_id BIGINT NOT NULL,
  role_type INT NOT NULL,
  disabled TINYINT NOT NULL DEFAULT 0,
  UNIQUE KEY users_space_user (space_id, user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE user_ssh_key (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id BIGINT NOT NULL,
  fingerprint VARCHAR(255) NOT NULL,
  KEY user_ssh_key_fingerprint (fingerprint),
  KEY user_ssh_key_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A space's allow list is in force only while its restriction row is enabled.
CREATE TABLE space_ip_restriction (
  space_id BIGINT NOT NULL PRIMARY KEY,
  enabled TINYINT(1) NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- mask is NULL or empty for a single address.
CREATE TABLE remote_address (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  space_id BIGINT NOT NULL,
  ip_address VARCHAR(64),
  mask VARCHAR(64),
  KEY remote_address_space (space_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE project (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  project_key VARCHAR(255) NOT NULL,
  space_id BIGINT NOT NULL,
  UNIQUE KEY project_space_key (space_id, project_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Only type 2 makes a project's repositories reachable.
CREATE TABLE git (
  project_id BIGINT NOT NULL PRIMARY KEY,
  type INT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE repository (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  project_id BIGINT NOT NULL,
  name VARCHAR(255) NOT NULL,
  UNIQUE KEY repository_project_name (project_id, name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE project_user (
  project_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  PRIMARY KEY (project_id, user_id),
  KEY project_user_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE party_user (
  party_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  PRIMARY KEY (party_id, user_id),
  KEY party_user_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE project_party (
  project_id BIGINT NOT NULL,
  party_id BIGINT NOT NULL,
  PRIMARY KEY (project_id, party_id),
  KEY project_party_party (party_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
