#include "shared/infrastructure/repository/database/postgres_connection.hpp"

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace taskoro::repository::database {
namespace {

constexpr std::size_t kMaxCachedStatements = 64;

struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

// libpq ends its messages with a line break.
std::string trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Notices (warnings sent by the server) would otherwise go to standard error.
void ignoreNotice(void*, const char*) {}

class PostgresConnection final : public Connection {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  util::Result<Rows> Query(std::string_view sql, const Params& params) override {
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (const Param& p : params) {
      if (const auto* text = std::get_if<std::string>(&p)) {
        texts.push_back(*text);
      } else if (const auto* flag = std::get_if<bool>(&p)) {
        texts.push_back(*flag ? "true" : "false");
      } else {
        texts.push_back(std::to_string(std::get<std::int64_t>(p)));
      }
    }
    std::vector<const char*> values;
    for (const auto& t : texts) values.push_back(t.c_str());

    auto name = statement(sql);
    if (!name) return std::unexpected(name.error());
    ResultPtr result(PQexecPrepared(conn_, name->c_str(), static_cast<int>(values.size()),
                                    values.data(), nullptr, nullptr, 0));
    if (auto failure = failed(result.get())) {
      // A statement the server no longer knows, or one that failed, is prepared again next time.
      stmts_.erase(std::string(sql));
      return std::unexpected(*failure);
    }
    Rows rows;
    const int n = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    rows.reserve(n);
    for (int r = 0; r < n; ++r) {
      Row& row = rows.emplace_back(columns);
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(result.get(), r, c)) continue;
        row[c].emplace(PQgetvalue(result.get(), r, c), PQgetlength(result.get(), r, c));
      }
    }
    return rows;
  }

  bool Broken() const override { return PQstatus(conn_) != CONNECTION_OK; }

 private:
  // Each text is prepared once per connection, so the server parses and plans it once.
  // Parameter types are left to the server, which takes them from the columns they meet.
  util::Result<std::string> statement(std::string_view sql) {
    const std::string text(sql);
    if (auto it = stmts_.find(text); it != stmts_.end()) return it->second;
    if (stmts_.size() >= kMaxCachedStatements) {
      ResultPtr(PQexec(conn_, "DEALLOCATE ALL"));
      stmts_.clear();
    }
    std::string name = "taskoro_" + std::to_string(++prepared_);
    ResultPtr result(PQprepare(conn_, name.c_str(), text.c_str(), 0, nullptr));
    if (auto failure = failed(result.get())) return std::unexpected(*failure);
    return stmts_.emplace(text, std::move(name)).first->second;
  }

  std::optional<util::Error> failed(const PGresult* result) const {
    const auto status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return std::nullopt;
    const char* message = result != nullptr ? PQresultErrorMessage(result) : nullptr;
    if (message == nullptr || *message == '\0') message = PQerrorMessage(conn_);
    return util::Error(trimmed(message));
  }

  PGconn* conn_;
  std::unordered_map<std::string, std::string> stmts_;  // text -> server-side name
  unsigned long prepared_ = 0;
};

}  // namespace

util::Result<ConnectionPtr> ConnectPostgres(const PostgresSettings& s) {
  const std::string port = std::to_string(s.port);
  std::vector<const char*> keys = {"user", "password", "dbname", "host", "sslmode"};
  std::vector<const char*> values = {s.user.c_str(), s.password.c_str(), s.database.c_str(),
                                     s.host.c_str(), "disable"};
  if (!s.unixSocket) {
    keys.push_back("port");
    values.push_back(port.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname 0: the database name is only a name, never read as further settings.
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (conn == nullptr) return util::Fail("out of memory for a PostgreSQL connection");
  if (PQstatus(conn) != CONNECTION_OK) {
    util::Error error(trimmed(PQerrorMessage(conn)));
    PQfinish(conn);
    return std::unexpected(error);
  }
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  return std::make_unique<PostgresConnection>(conn);
}

}  // namespace taskoro::repository::database
