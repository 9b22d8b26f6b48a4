#pragma once
// The database handle shared by all repositories: a connection pool and the statement set of
// its SQL dialect.

#include <chrono>
#include <memory>
#include <string_view>

#include "shared/domain/model/config.hpp"
#include "shared/infrastructure/repository/database/pool.hpp"
#include "shared/infrastructure/repository/database/query_observer.hpp"
#include "shared/infrastructure/repository/database/query_stmt.hpp"
#include "shared/infrastructure/repository/database/row.hpp"
#include "shared/util/error.hpp"

namespace taskoro::repository::database {

class DB {
 public:
  DB(std::unique_ptr<Pool> pool, const database::QueryStmt& stmt);

  // The statement texts of this handle's dialect.
  const database::QueryStmt& QueryStmt() const { return stmt_; }

  // Runs a statement and reads all of its rows. Every failure is of kind Unavailable.
  util::Result<Rows> Query(std::string_view sql, const Params& params = {});
  // Runs a statement and reads its first row; further rows are ignored. Nothing when there is
  // no row.
  util::Lookup<Row> QueryRow(std::string_view sql, const Params& params = {});

  void SetMaxOpenConns(std::int64_t n) { pool_->SetMaxOpenConns(n); }
  void SetMaxIdleConns(std::int64_t n) { pool_->SetMaxIdleConns(n); }
  void SetConnMaxLifetime(std::chrono::nanoseconds d) { pool_->SetConnMaxLifetime(d); }
  void SetMaxWait(std::chrono::nanoseconds d) { pool_->SetMaxWait(d); }
  PoolStats Stats() const { return pool_->Stats(); }
  void Close() { pool_->Close(); }
  // Told about every statement from now on; set before the first statement runs.
  void SetObserver(std::shared_ptr<QueryObserver> observer) { observer_ = std::move(observer); }

 private:
  util::Result<Rows> run(std::string_view sql, const Params& params);

  std::unique_ptr<Pool> pool_;
  const database::QueryStmt& stmt_;
  std::shared_ptr<QueryObserver> observer_;
};

// Each opens a pool without connecting; the first statement opens the first connection. The
// error text of a failure is the daemon's start-up message, e.g.
// "occurred error to open mysql db connection. <cause>".
util::Result<std::shared_ptr<DB>> NewMysqlDB(const model::DatabaseConfig& config);
util::Result<std::shared_ptr<DB>> NewPostgresDB(const model::DatabaseConfig& config);
// Driver "sqlite3": `Name` is the database file; the MySQL statement texts serve it.
util::Result<std::shared_ptr<DB>> NewSqliteDB(const model::DatabaseConfig& config);

}  // namespace taskoro::repository::database
