/*
 * Creates and fills SQLite test databases. SqliteExec opens or creates the file and runs a text of
 * statements in one transaction with synchronous writes off, and CreateSqliteDatabase runs the
 * SQLite schema from SchemaDir() through it.
 */
#include <sqlite3.h>

#include "shared/util/util.hpp"
#include "tests/support/db/db_servers.hpp"
#include "tests/support/db/process.hpp"

namespace taskoro::testing::db {

std::string SchemaDir() { return TASKORO_SCHEMA_DIR; }

util::Result<void> SqliteExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  util::Result<void> result;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // The handle is still closed below, whether or not the open succeeded.
    result = util::Fail(sqlite3_errmsg(db));
  } else if (char* message = nullptr;
             // Test data: one transaction, and no waiting for the disk.
             sqlite3_exec(db, ("PRAGMA synchronous = OFF; BEGIN; " + sql + "; COMMIT;").c_str(),
                          nullptr, nullptr, &message) != SQLITE_OK) {
    // The message from sqlite3_exec is preferred when there is one; sqlite3_free accepts a null
    // pointer.
    result = util::Fail(message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
  }
  sqlite3_close_v2(db);
  return result;
}

util::Result<void> CreateSqliteDatabase(const std::string& path) {
  auto schema = util::LoadDataFrom(SchemaDir() + "/sqlite.sql");
  if (!schema) return std::unexpected(schema.error());
  return SqliteExec(path, *schema);
}

}  // namespace taskoro::testing::db
