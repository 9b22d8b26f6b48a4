/*
 * Opens DB handles for the MySQL, PostgreSQL and SQLite drivers. Each constructor captures its
 * settings in a Connector lambda, and the pool calls that lambda for every new connection.
 * withLimits then applies the configured pool limits. DB::run times each pool call for the
 * observer and turns any failure into an Unavailable error.
 */
#include "shared/infrastructure/repository/database/db.hpp"

#include "shared/infrastructure/repository/database/mysql_connection.hpp"
#include "shared/infrastructure/repository/database/postgres_connection.hpp"
#include "shared/infrastructure/repository/database/sqlite_connection.hpp"

namespace taskoro::repository::database {
namespace {

// These have static storage because DB keeps only a const reference to its statement set.
const MySQLQueryStmt kMySQLQueryStmt;
const PostgresQueryStmt kPostgresQueryStmt;

// The limits, in the order the configuration gives them. A statement waits for a free
// connection no longer than it would wait for the database's answer.
std::shared_ptr<DB> withLimits(Connector connect, const QueryStmt& stmt,
                               const model::DatabaseConfig& config) {
  auto db = std::make_shared<DB>(std::make_unique<Pool>(std::move(connect)), stmt);
  db->SetMaxOpenConns(config.MaxOpenConns);
  db->SetMaxIdleConns(config.MaxIdleConns);
  db->SetConnMaxLifetime(config.ConnMaxLifetime);
  // If the parameters do not parse, default timeouts apply. The read timeout also caps how long a
  // statement waits for a free connection.
  const auto timeouts = ParseDbTimeouts(config.Parameter).value_or(DbTimeouts{});
  db->SetMaxWait(std::chrono::seconds(timeouts.readSeconds));
  return db;
}

std::unexpected<util::Error> openFailed(const std::string& driver, const util::Error& cause) {
  // The cause follows the sentence directly, not after ": ".
  return std::unexpected(
      util::Error("occurred error to open " + driver + " db connection. " + cause.what()));
}

}  // namespace

DB::DB(std::unique_ptr<Pool> pool, const database::QueryStmt& stmt)
    : pool_(std::move(pool)), stmt_(stmt) {}

util::Result<Rows> DB::Query(std::string_view sql, const Params& params) {
  return run(sql, params);
}

// Three outcomes: an error when the query failed, nothing when there are no rows, and otherwise
// the first row moved out of the result.
util::Lookup<Row> DB::QueryRow(std::string_view sql, const Params& params) {
  auto rows = run(sql, params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

util::Result<Rows> DB::run(std::string_view sql, const Params& params) {
  const auto start = std::chrono::steady_clock::now();
  auto rows = pool_->Query(sql, params);
  if (observer_) {
    // The measured time covers everything pool_->Query does. `!rows` tells the observer whether
    // the statement failed.
    observer_->Observed(StatementOf(stmt_, sql), std::chrono::steady_clock::now() - start, !rows);
  }
  // Whatever failed (connection, time-out, statement), the look-up had no answer: callers tell
  // this apart from a row that is missing.
  if (!rows) return std::unexpected(rows.error().WithKind(util::Error::Kind::Unavailable));
  return rows;
}

util::Result<std::shared_ptr<DB>> NewMysqlDB(const model::DatabaseConfig& config) {
  // The client library is initialised before any settings are built, so a failure here is reported
  // as an open failure.
  if (auto init = InitMysqlLibrary(); !init) return openFailed("mysql", init.error());
  // With protocol "unix", Hostname carries the socket path rather than a host name.
  MysqlSettings settings{config.Username,
                         config.Password,
                         config.Name,
                         config.Protocol == "unix",
                         config.Hostname,
                         static_cast<unsigned>(config.Port),
                         ParseMysqlOptions(config.Parameter)};
  // The lambda holds its own copy of the settings, so every reconnect uses the same values even
  // after `config` is gone.
  return withLimits([settings] { return ConnectMysql(settings); }, kMySQLQueryStmt, config);
}

util::Result<std::shared_ptr<DB>> NewPostgresDB(const model::DatabaseConfig& config) {
  PostgresSettings settings{config.Username,
                            config.Password,
                            config.Name,
                            config.Protocol == "unix",
                            config.Hostname,
                            config.Port,
                            ParseDbTimeouts(config.Parameter)};
  // The parsed timeouts go into the settings as they are, without the default that withLimits
  // falls back to.
  return withLimits([settings] { return ConnectPostgres(settings); }, kPostgresQueryStmt, config);
}

util::Result<std::shared_ptr<DB>> NewSqliteDB(const model::DatabaseConfig& config) {
  // Only an empty file name is rejected up front; every other problem surfaces when the first
  // connection opens.
  if (config.Name.empty()) return openFailed("sqlite3", util::Error("no database file named"));
  // The MySQL statement set is reused for SQLite.
  return withLimits([path = config.Name] { return ConnectSqlite(path); }, kMySQLQueryStmt, config);
}

}  // namespace taskoro::repository::database
