#pragma once
// One open connection of a database client, as the pool uses it. Each driver (MariaDB, libpq,
// SQLite) implements it; a connection is used by one thread at a time.

#include <functional>
#include <memory>
#include <string_view>

#include "shared/infrastructure/repository/database/row.hpp"
#include "shared/util/error.hpp"

namespace taskoro::repository::database {

class Connection {
 public:
  virtual ~Connection() = default;

  // Runs one parameterised statement and reads its whole result.
  virtual util::Result<Rows> Query(std::string_view sql, const Params& params) = 0;

  // Whether the last failure left the connection unusable (server gone, connection killed), so
  // that the pool must drop it rather than keep it.
  virtual bool Broken() const = 0;
};

using ConnectionPtr = std::unique_ptr<Connection>;

// Opens a new connection with the values the pool was made with.
using Connector = std::function<util::Result<ConnectionPtr>()>;

}  // namespace taskoro::repository::database
