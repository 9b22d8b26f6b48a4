/*
 * Implements Connection over one SQLite handle opened without SQLite's own mutex, so a connection
 * must be used by one thread at a time. Query compiles each SQL text once and keeps it in a
 * per-connection cache keyed by that text. It binds the positional Params, steps through every row
 * reading each column as text, then resets and unbinds the statement for its next use.
 * ConnectSqlite opens an existing file, sets the busy timeout and in-memory temporary storage,
 * then hands the handle over.
 */
#include "shared/infrastructure/repository/database/sqlite_connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace taskoro::repository::database {
namespace {

// When the cache is full it is emptied whole rather than one entry at a time. For example, the
// 65th distinct text finalizes all 64 cached statements and then becomes the only one cached.
constexpr std::size_t kMaxCachedStatements = 64;
// How long a statement waits for a writer's lock to go before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    // Statements are finalized before the handle is closed, so that sqlite3_close_v2 can release
    // the handle at once.
    stmts_.clear();
    sqlite3_close_v2(db_);
  }

  util::Result<Rows> Query(std::string_view sql, const Params& params) override {
    auto stmt = statement(sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto rows = run(*stmt, params);
    // Reset and unbinding run whether run succeeded or failed, so a cached statement never carries
    // a half-finished step or old arguments into the next Query.
    sqlite3_reset(*stmt);
    sqlite3_clear_bindings(*stmt);
    return rows;
  }

  // A local file has no connection to lose.
  bool Broken() const override { return false; }

 private:
  util::Result<sqlite3_stmt*> statement(std::string_view sql) {
    if (auto it = stmts_.find(std::string(sql)); it != stmts_.end()) return it->second.get();
    sqlite3_stmt* raw = nullptr;
    // Only the first statement in sql is compiled. Persistent preparation suits statements that
    // stay in the cache and are reused.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &raw, nullptr) != SQLITE_OK) {
      return util::Fail(sqlite3_errmsg(db_));
    }
    StmtPtr stmt(raw);
    // Text holding only white space or comments compiles with SQLITE_OK to a null statement, which
    // is caught here before it reaches the cache.
    if (!stmt) return util::Fail("empty statement");
    if (stmts_.size() >= kMaxCachedStatements) stmts_.clear();
    return stmts_.emplace(std::string(sql), std::move(stmt)).first->second.get();
  }

  util::Result<Rows> run(sqlite3_stmt* stmt, const Params& params) {
    // The counts must match exactly. A statement with three placeholders given two Params fails
    // before anything is bound.
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(params.size())) {
      return util::Fail(fmt::format("expected {} arguments, got {}", expected, params.size()));
    }
    for (int i = 0; i < expected; ++i) {
      const Param& p = params[i];
      int rc = SQLITE_OK;
      if (const auto* text = std::get_if<std::string>(&p)) {
        // SQLite parameter indices start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so the
        // binding does not depend on params outliving the step.
        rc = sqlite3_bind_text64(stmt, i + 1, text->data(), text->size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
      } else if (const auto* flag = std::get_if<bool>(&p)) {
        // A bool binds as the integer 1 or 0.
        rc = sqlite3_bind_int(stmt, i + 1, *flag ? 1 : 0);
      } else {
        rc = sqlite3_bind_int64(stmt, i + 1, std::get<std::int64_t>(p));
      }
      if (rc != SQLITE_OK) return util::Fail(sqlite3_errmsg(db_));
    }
    Rows rows;
    const int columns = sqlite3_column_count(stmt);
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) return rows;
      if (rc != SQLITE_ROW) return util::Fail(sqlite3_errmsg(db_));
      // Each row starts as `columns` absent values, so a NULL column stays absent. Other columns
      // are read as text: an integer arrives as its decimal text, which Int64Column parses back.
      Row& row = rows.emplace_back(columns);
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) continue;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        // The length is taken from sqlite3_column_bytes after sqlite3_column_text, so the copy
        // keeps the whole value, including any embedded NUL bytes.
        row[c].emplace(text, sqlite3_column_bytes(stmt, c));
      }
    }
  }

  sqlite3* db_;
  std::unordered_map<std::string, StmtPtr> stmts_;
};

}  // namespace

util::Result<ConnectionPtr> ConnectSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    util::Error error(fmt::format("{}: {}", sqlite3_errstr(rc), path));
    // The handle is closed even on failure, because sqlite3_open_v2 may allocate one even when it
    // returns an error.
    sqlite3_close_v2(db);
    return std::unexpected(error);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The membership statement's UNION needs a temporary table on every run; a file for it
  // would cost more than the rest of the look-up.
  sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
  sqlite3_extended_result_codes(db, 1);
  return std::make_unique<SqliteConnection>(db);
}

}  // namespace taskoro::repository::database
