#include "shared/infrastructure/repository/database/postgres_connection.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <functional>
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
  PostgresConnection(PGconn* conn, unsigned readSeconds) : conn_(conn), readSeconds_(readSeconds) {}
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
    auto result = exchange([&] {
      return PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(values.size()),
                                 values.data(), nullptr, nullptr, 0);
    });
    if (!result) return std::unexpected(result.error());
    if (auto failure = failed(result->get())) {
      // A statement the server no longer knows, or one that failed, is prepared again next time.
      stmts_.erase(std::string(sql));
      return std::unexpected(*failure);
    }
    Rows rows;
    const PGresult* answer = result->get();
    const int n = PQntuples(answer);
    const int columns = PQnfields(answer);
    rows.reserve(n);
    for (int r = 0; r < n; ++r) {
      Row& row = rows.emplace_back(columns);
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(answer, r, c)) continue;
        row[c].emplace(PQgetvalue(answer, r, c), PQgetlength(answer, r, c));
      }
    }
    return rows;
  }

  // A connection whose answer did not come in time may yet deliver it: it is never reused.
  bool Broken() const override { return timedOut_ || PQstatus(conn_) != CONNECTION_OK; }

 private:
  // Sends with `send` and collects the statement's result. libpq's own calls would wait for the
  // server without limit; here a server that hangs fails the statement after the read time-out.
  util::Result<ResultPtr> exchange(const std::function<int()>& send) {
    if (send() == 0) return util::Fail(trimmed(PQerrorMessage(conn_)));
    ResultPtr last;
    for (;;) {
      while (PQisBusy(conn_) != 0) {
        if (!awaitAnswer()) {
          timedOut_ = true;
          return util::Fail(fmt::format("no answer from the database within {}s", readSeconds_));
        }
        if (PQconsumeInput(conn_) == 0) return util::Fail(trimmed(PQerrorMessage(conn_)));
      }
      PGresult* next = PQgetResult(conn_);
      if (next == nullptr) return last;
      last.reset(next);
    }
  }

  // Whether the server's socket became readable within the read time-out (0: no limit).
  bool awaitAnswer() const {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    const int timeoutMs = readSeconds_ == 0 ? -1 : static_cast<int>(readSeconds_ * 1000);
    for (;;) {
      const int ready = ::poll(&p, 1, timeoutMs);
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return ready != 0;
    }
  }

  // Each text is prepared once per connection, so the server parses and plans it once.
  // Parameter types are left to the server, which takes them from the columns they meet.
  util::Result<std::string> statement(std::string_view sql) {
    const std::string text(sql);
    if (auto it = stmts_.find(text); it != stmts_.end()) return it->second;
    if (stmts_.size() >= kMaxCachedStatements) {
      auto dropped = exchange([this] { return PQsendQuery(conn_, "DEALLOCATE ALL"); });
      if (!dropped) return std::unexpected(dropped.error());
      stmts_.clear();
    }
    std::string name = "taskoro_" + std::to_string(++prepared_);
    auto result =
        exchange([&] { return PQsendPrepare(conn_, name.c_str(), text.c_str(), 0, nullptr); });
    if (!result) return std::unexpected(result.error());
    if (auto failure = failed(result->get())) return std::unexpected(*failure);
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
  const unsigned readSeconds_;
  std::unordered_map<std::string, std::string> stmts_;  // text -> server-side name
  unsigned long prepared_ = 0;
  bool timedOut_ = false;
};

}  // namespace

util::Result<ConnectionPtr> ConnectPostgres(const PostgresSettings& s) {
  if (!s.timeouts) return std::unexpected(s.timeouts.error());
  const DbTimeouts& t = *s.timeouts;
  const std::string port = std::to_string(s.port);
  // libpq bounds the whole connection set-up, log-in included, by connect_timeout (0: none).
  const std::string connectTimeout = std::to_string(t.connectSeconds);
  // Data sent and not acknowledged for this long (a vanished host) breaks the connection.
  const std::string userTimeout = std::to_string(t.writeSeconds * 1000);
  std::vector<const char*> keys = {"user", "password", "dbname",
                                   "host", "sslmode",  "connect_timeout"};
  std::vector<const char*> values = {s.user.c_str(), s.password.c_str(), s.database.c_str(),
                                     s.host.c_str(), "disable",          connectTimeout.c_str()};
  if (!s.unixSocket) {
    keys.insert(keys.end(), {"port", "tcp_user_timeout"});
    values.insert(values.end(), {port.c_str(), userTimeout.c_str()});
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
  return std::make_unique<PostgresConnection>(conn, t.readSeconds);
}

}  // namespace taskoro::repository::database
