/*
 * Wraps a MariaDB client handle as a pooled Connection. Query prepares each SQL text once and
 * caches it per connection. It binds parameters by their variant type and executes, then fetches
 * every column as text, with NULLs left empty. A client error code that signals a lost connection
 * sets broken_, which Broken reports to the pool. ConnectMysql applies protocol, charset, timeout
 * and TLS options before connecting, and InitMysqlLibrary must succeed before it is called.
 */
#include "shared/infrastructure/repository/database/mysql_connection.hpp"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <cstring>
#include <unordered_map>

namespace taskoro::repository::database {
namespace {

// Statements are prepared once per connection and kept; a bound on how many keeps a caller
// that runs many different texts from growing the cache without end.
constexpr std::size_t kMaxCachedStatements = 64;
// First-try buffer for each result column; longer values are fetched again in full.
constexpr unsigned long kColumnBuffer = 128;

// Lists the client and server codes after which the handle is no longer usable; any other error
// leaves the connection in the pool.
bool connectionLost(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_COMMANDS_OUT_OF_SYNC:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

class MysqlConnection final : public Connection {
 public:
  explicit MysqlConnection(MYSQL* mysql) : mysql_(mysql) {}
  // Statements are closed first because mysql_stmt_close needs the handle. Left to member
  // destruction, the map would be cleared only after mysql_close.
  ~MysqlConnection() override {
    stmts_.clear();
    mysql_close(mysql_);
  }

  util::Result<Rows> Query(std::string_view sql, const Params& params) override {
    auto stmt = statement(sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto rows = run(*stmt, params);
    // Only the failed text's cached statement is dropped; the rest of the cache is kept.
    if (!rows) {
      // A statement left in an unknown state is not reused.
      stmts_.erase(std::string(sql));
    }
    return rows;
  }

  bool Broken() const override { return broken_; }

 private:
  util::Result<MYSQL_STMT*> statement(std::string_view sql) {
    // A cache hit skips mysql_stmt_init and prepare entirely; the key is the exact SQL text.
    if (auto it = stmts_.find(std::string(sql)); it != stmts_.end()) return it->second.get();
    StmtPtr stmt(mysql_stmt_init(mysql_));
    if (!stmt) return failed(mysql_errno(mysql_), mysql_error(mysql_));
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
      return failed(mysql_stmt_errno(stmt.get()), mysql_stmt_error(stmt.get()));
    }
    // A full cache is emptied, not trimmed: with 64 statements cached, the 65th clears all of them
    // and becomes the only entry.
    if (stmts_.size() >= kMaxCachedStatements) stmts_.clear();
    return stmts_.emplace(std::string(sql), std::move(stmt)).first->second.get();
  }

  util::Result<Rows> run(MYSQL_STMT* stmt, const Params& params) {
    const auto expected = mysql_stmt_param_count(stmt);
    // A parameter count mismatch fails before any binding, and broken_ is not touched.
    if (expected != params.size()) {
      return util::Fail(fmt::format("expected {} arguments, got {}", expected, params.size()));
    }
    // These vectors own the buffers the binds point to. They are sized once so addresses never
    // move, and they live until execute has read them.
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<long long> integers(params.size());
    std::vector<signed char> flags(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      // String parameters are bound in place, pointing into the caller's text without a copy; the
      // const_cast is needed only because MYSQL_BIND's buffer is non-const.
      if (const auto* text = std::get_if<std::string>(&params[i])) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(text->data());
        lengths[i] = text->size();
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
      } else if (const auto* flag = std::get_if<bool>(&params[i])) {
        // A bool is sent as a TINY of 0 or 1.
        flags[i] = *flag ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &flags[i];
      } else {
        // Anything that is neither string nor bool is read as std::int64_t.
        integers[i] = std::get<std::int64_t>(params[i]);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &integers[i];
      }
    }
    // A statement without parameters skips binding.
    if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) return stmtFailed(stmt);
    if (mysql_stmt_execute(stmt) != 0) return stmtFailed(stmt);
    auto rows = fetchAll(stmt);
    // The result is freed whether fetching succeeded or failed, so the statement is ready for its
    // next execution.
    mysql_stmt_free_result(stmt);
    return rows;
  }

  util::Result<Rows> fetchAll(MYSQL_STMT* stmt) {
    const unsigned columns = mysql_stmt_field_count(stmt);
    Rows rows;
    // A statement without a result set, such as an UPDATE, yields no rows.
    if (columns == 0) return rows;
    std::vector<MYSQL_BIND> binds(columns);
    std::vector<std::vector<char>> buffers(columns, std::vector<char>(kColumnBuffer));
    std::vector<unsigned long> lengths(columns);
    std::vector<my_bool> nulls(columns);
    for (unsigned i = 0; i < columns; ++i) {
      std::memset(&binds[i], 0, sizeof binds[i]);
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = kColumnBuffer;
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
    }
    // Every column is bound as a string into a 128-byte buffer with its own length and null flag.
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return stmtFailed(stmt);
    for (;;) {
      const int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) return rows;
      // Truncation is accepted here because values too long for the buffer are fetched again
      // below.
      if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return stmtFailed(stmt);
      // Each row has one entry per column; a NULL column stays empty.
      Row& row = rows.emplace_back(columns);
      for (unsigned i = 0; i < columns; ++i) {
        if (nulls[i]) continue;
        // A 300-byte value reports length 300 while the buffer holds only 128 bytes, so it is read
        // again in full into a 300-byte string with mysql_stmt_fetch_column from offset 0.
        if (lengths[i] <= kColumnBuffer) {
          row[i].emplace(buffers[i].data(), lengths[i]);
          continue;
        }
        std::string whole(lengths[i], '\0');
        MYSQL_BIND full;
        std::memset(&full, 0, sizeof full);
        unsigned long length = 0;
        full.buffer_type = MYSQL_TYPE_STRING;
        full.buffer = whole.data();
        full.buffer_length = whole.size();
        full.length = &length;
        if (mysql_stmt_fetch_column(stmt, &full, i, 0) != 0) return stmtFailed(stmt);
        row[i] = std::move(whole);
      }
    }
  }

  std::unexpected<util::Error> stmtFailed(MYSQL_STMT* stmt) {
    return failed(mysql_stmt_errno(stmt), mysql_stmt_error(stmt));
  }

  std::unexpected<util::Error> failed(unsigned code, const char* message) {
    // The error code only decides broken_; the returned error carries just the message.
    if (connectionLost(code)) broken_ = true;
    return util::Fail(message);
  }

  MYSQL* mysql_;
  std::unordered_map<std::string, StmtPtr> stmts_;
  bool broken_ = false;
};

}  // namespace

util::Result<void> InitMysqlLibrary() {
  // The static runs the initialisation once, even when called from several threads. A failure is
  // remembered, so every later call fails too.
  static const int rc = mysql_library_init(0, nullptr, nullptr);
  if (rc != 0) return util::Fail("could not initialise the MariaDB client library");
  return {};
}

util::Result<ConnectionPtr> ConnectMysql(const MysqlSettings& s) {
  // An options parse error is returned on each connect attempt rather than when the pool is
  // created.
  if (!s.options) return std::unexpected(s.options.error());
  const MysqlOptions& o = *s.options;
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return util::Fail("out of memory for a MariaDB connection");

  // Without the protocol fixed, the client reads host "localhost" as the default socket.
  unsigned protocol = s.unixSocket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  // The protocol is fixed explicitly so that a socket path or a TCP host is used exactly as
  // configured.
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  // 0 leaves the client's own default: no limit.
  unsigned connectTimeout = o.timeouts.connectSeconds;
  unsigned readTimeout = o.timeouts.readSeconds;
  unsigned writeTimeout = o.timeouts.writeSeconds;
  if (connectTimeout != 0) mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  if (readTimeout != 0) mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  if (writeTimeout != 0) mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  my_bool yes = 1;
  if (o.allowCleartextPasswords) mysql_optionsv(mysql, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &yes);
  if (o.tlsRequired) mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &yes);
  // Server certificate verification is always set, to either true or false, unlike the options
  // above, which are set only when enabled.
  my_bool verify = o.tlsVerifyServer;
  mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);

  // For a socket, host is "localhost", the configured host is the socket path and the port is 0.
  const char* host = s.unixSocket ? "localhost" : s.host.c_str();
  const char* socket = s.unixSocket ? s.host.c_str() : nullptr;
  if (mysql_real_connect(mysql, host, s.user.c_str(), s.password.c_str(), s.database.c_str(),
                         s.unixSocket ? 0 : s.port, socket, 0) == nullptr) {
    // The message is copied before mysql_close frees the handle it lives in.
    util::Error error(mysql_error(mysql));
    mysql_close(mysql);
    return std::unexpected(error);
  }
  // The connection object now owns the handle and closes it on destruction.
  return std::make_unique<MysqlConnection>(mysql);
}

}  // namespace taskoro::repository::database
