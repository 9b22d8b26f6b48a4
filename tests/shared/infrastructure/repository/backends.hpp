#pragma once
// The databases the repository tests run against: an SQLite file, and this process's databases
// on the test MariaDB and PostgreSQL servers reached over TCP and over their Unix socket. Each is
// loaded with the same fixture rows before a test.

#include <memory>
#include <string>

#include "shared/infrastructure/repository/database/db.hpp"
#include "tests/support/db/db_servers.hpp"

namespace taskoro::testing {

enum class Backend { Sqlite, MysqlTcp, MysqlUnix, PostgresTcp, PostgresUnix };

std::string Name(Backend backend);

// The test server behind `backend` that the run shares, or nothing for SQLite.
util::Result<db::DatabaseServer*> ServerOf(Backend backend);
// A test server of this process's own behind `backend` (not SQLite), which a test may stop.
util::Result<db::PrivateServer*> PrivateServerOf(Backend backend);

// Empties the tables and loads `rows` (INSERT statements valid in every dialect); returns the
// configuration that reaches the database.
util::Result<model::DatabaseConfig> Prepare(Backend backend, const std::string& rows);
// The same on `server`, which serves `backend`.
util::Result<model::DatabaseConfig> Prepare(db::DatabaseServer& server, Backend backend,
                                            const std::string& rows);

// Opens a handle with the constructor that the configuration's driver selects.
util::Result<std::shared_ptr<repository::database::DB>> Open(const model::DatabaseConfig& config);

}  // namespace taskoro::testing
