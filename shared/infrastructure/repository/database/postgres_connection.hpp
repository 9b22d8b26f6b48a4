#pragma once
// Connections to a PostgreSQL server through libpq, without encryption.

#include <cstdint>
#include <string>

#include "shared/infrastructure/repository/database/connection.hpp"
#include "shared/infrastructure/repository/database/mysql_options.hpp"

namespace taskoro::repository::database {

struct PostgresSettings {
  std::string user;
  std::string password;
  std::string database;
  bool unixSocket = false;
  std::string host;  // the socket's directory when unixSocket; the client's default port applies
  std::int64_t port = 0;
  // Read when each connection is opened, as for MySQL.
  util::Result<DbTimeouts> timeouts;
};

util::Result<ConnectionPtr> ConnectPostgres(const PostgresSettings& settings);

}  // namespace taskoro::repository::database
