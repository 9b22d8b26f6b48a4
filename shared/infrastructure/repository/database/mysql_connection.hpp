#pragma once
// Connections to a MySQL or MariaDB server through MariaDB Connector/C, running every statement
// as a server-side prepared statement.

#include <cstdint>
#include <string>

#include "shared/infrastructure/repository/database/connection.hpp"
#include "shared/infrastructure/repository/database/mysql_options.hpp"

namespace taskoro::repository::database {

struct MysqlSettings {
  std::string user;
  std::string password;
  std::string database;
  bool unixSocket = false;
  std::string host;  // the socket path when unixSocket
  unsigned port = 0;
  // Read when each connection is opened, so a malformed db-param surfaces with the first
  // statement rather than at start.
  util::Result<MysqlOptions> options;
};

// Prepares the client library for use from many threads. Call once before the first connection.
util::Result<void> InitMysqlLibrary();

util::Result<ConnectionPtr> ConnectMysql(const MysqlSettings& settings);

}  // namespace taskoro::repository::database
