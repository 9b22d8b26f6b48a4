#pragma once
// Connections to an embedded SQLite database file. The file must exist: it is opened for reading
// and writing but never created.

#include <string>

#include "shared/infrastructure/repository/database/connection.hpp"

namespace taskoro::repository::database {

util::Result<ConnectionPtr> ConnectSqlite(const std::string& path);

}  // namespace taskoro::repository::database
