/*
 * Implements the repository test backends. Each Backend value maps to a display name, to the
 * shared or private test server behind it, and to a freshly prepared database. Prepare empties
 * every fixture table, loads the given rows and returns a DatabaseConfig. Open turns such a config
 * into a DB handle, choosing the constructor by the driver name.
 */
#include "tests/shared/infrastructure/repository/backends.hpp"

#include <unistd.h>

#include <filesystem>

namespace taskoro::testing {
namespace {

// Every table that emptyTables clears, deleted in this order.
constexpr const char* kTables[] = {
    "space", "users",      "user_ssh_key", "space_ip_restriction", "remote_address", "project",
    "git",   "repository", "project_user", "party_user",           "project_party"};

std::string emptyTables() {
  std::string sql;
  // One string of DELETE statements, later sent together with the rows in a single Exec.
  for (const char* table : kTables) sql += std::string("DELETE FROM ") + table + ";";
  return sql;
}

bool isMysql(Backend backend) {
  return backend == Backend::MysqlTcp || backend == Backend::MysqlUnix;
}

}  // namespace

std::string Name(Backend backend) {
  switch (backend) {
    case Backend::Sqlite:
      return "Sqlite";
    case Backend::MysqlTcp:
      return "MysqlTcp";
    case Backend::MysqlUnix:
      return "MysqlUnix";
    case Backend::PostgresTcp:
      return "PostgresTcp";
    case Backend::PostgresUnix:
      return "PostgresUnix";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

util::Result<db::DatabaseServer*> ServerOf(Backend backend) {
  // SQLite has no server, so this is a success that holds a null pointer.
  if (backend == Backend::Sqlite) return nullptr;
  return isMysql(backend) ? db::MariaDb() : db::Postgres();
}

util::Result<db::PrivateServer*> PrivateServerOf(Backend backend) {
  // Every value that is not MySQL, Sqlite included, goes to PostgreSQL.
  return isMysql(backend) ? db::PrivateMariaDb() : db::PrivatePostgres();
}

util::Result<model::DatabaseConfig> Prepare(Backend backend, const std::string& rows) {
  if (backend == Backend::Sqlite) {
    // The process id in the file name keeps test processes that run side by side apart.
    const auto path = std::filesystem::temp_directory_path() /
                      ("taskoro-repository-test-" + std::to_string(getpid()) + ".db");
    // Removing the old file first means rows from an earlier run never remain.
    std::filesystem::remove(path);
    if (auto r = db::CreateSqliteDatabase(path); !r) return std::unexpected(r.error());
    if (auto r = db::SqliteExec(path, rows); !r) return std::unexpected(r.error());
    model::DatabaseConfig config;
    config.DriverName = "sqlite3";
    config.Name = path;
    return config;
  }
  auto server = ServerOf(backend);
  if (!server) return std::unexpected(server.error());
  return Prepare(**server, backend, rows);
}

util::Result<model::DatabaseConfig> Prepare(db::DatabaseServer& server, Backend backend,
                                            const std::string& rows) {
  if (auto r = server.Exec(emptyTables() + rows); !r) return std::unexpected(r.error());
  // Only the two Unix backends reach the server over its socket; the rest use TCP.
  const bool overSocket = backend == Backend::MysqlUnix || backend == Backend::PostgresUnix;
  return server.Config(overSocket ? "unix" : "tcp");
}

util::Result<std::shared_ptr<repository::database::DB>> Open(const model::DatabaseConfig& config) {
  if (config.DriverName == "mysql") return repository::database::NewMysqlDB(config);
  if (config.DriverName == "postgres") return repository::database::NewPostgresDB(config);
  // Any driver name other than mysql or postgres, sqlite3 included, opens SQLite.
  return repository::database::NewSqliteDB(config);
}

}  // namespace taskoro::testing
