#include <fmt/format.h>
#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/support/db/data_cache.hpp"
#include "tests/support/db/db_servers.hpp"
#include "tests/support/db/process.hpp"

namespace taskoro::testsupport::db {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr const char* kUser = "taskoro";
// Holds the separators of both connection string forms; it contains no quote, so the set-up
// statements can carry it as a literal.
constexpr const char* kPassword = "p@ss:w/rd ?x=y&z;";
constexpr const char* kDatabase = "taskoro";
// Small redo logs keep the cached data folder small.
constexpr const char* kLogFileSize = "--innodb-log-file-size=8M";

class MariaDbServer final : public DatabaseServer {
 public:
  MariaDbServer() : dir_(ScratchDir() + "/mariadb") {}
  // The data is thrown away: no need for a clean shutdown.
  ~MariaDbServer() override {
    disconnectLocked();
    if (pid_ > 0) StopProcess(pid_, SIGKILL);
  }

  util::Result<void> Init() {
    auto port = FreePort();
    if (!port) return std::unexpected(port.error());
    conn_ =
        ServerConnection{"127.0.0.1", *port, dir_ + "/mysqld.sock", kUser, kPassword, kDatabase};
    std::filesystem::create_directories(dir_);
    auto schema = ReadFile(SchemaDir() + "/mysql.sql");
    if (!schema) return std::unexpected(schema.error());
    const std::string key =
        DataCacheKey("mariadb", "/usr/sbin/mariadbd", {*schema, kUser, kPassword, kDatabase});
    auto cached = CopyCachedData(key, dir_ + "/data");
    if (!cached) return std::unexpected(cached.error());
    if (!*cached) {
      if (auto r = initialise(*schema); !r) return r;
      if (auto r = Stop(); !r) return r;
      CacheData(key, dir_ + "/data");
    }
    return Start();
  }

  const ServerConnection& Connection() const override { return conn_; }

  model::DatabaseConfig Config(const std::string& protocol) const override {
    model::DatabaseConfig c;
    c.DriverName = "mysql";
    c.Username = conn_.user;
    c.Password = conn_.password;
    c.Name = conn_.database;
    c.Protocol = protocol;
    c.Hostname = protocol == "unix" ? conn_.socket : conn_.host;
    c.Port = conn_.port;
    c.MaxIdleConns = 2;
    c.Parameter = "parseTime=true";
    return c;
  }

  util::Result<void> Exec(const std::string& sql) override {
    return admin("USE " + std::string(kDatabase) + ";" + sql);
  }

  util::Result<void> KillClientConnections() override {
    std::lock_guard lock(mu_);
    if (auto r = connectLocked(); !r) return r;
    std::vector<unsigned long> ids;
    if (auto r = runLocked(fmt::format("SELECT id FROM information_schema.processlist "
                                       "WHERE user = '{}'",
                                       kUser),
                           &ids);
        !r) {
      return r;
    }
    for (unsigned long id : ids) {
      // A connection may end by itself meanwhile; that is what was asked for.
      (void)runLocked(fmt::format("KILL CONNECTION {}", id), nullptr);
    }
    return {};
  }

  void Signal(int sig) override {
    std::lock_guard lock(mu_);
    if (pid_ > 0) ::kill(pid_, sig);
  }

  util::Result<void> Stop() override {
    std::lock_guard lock(mu_);
    disconnectLocked();
    if (pid_ > 0) StopProcess(pid_, SIGTERM);
    pid_ = -1;
    return {};
  }

  util::Result<void> Start() override {
    std::lock_guard lock(mu_);
    if (pid_ > 0) return {};
    std::vector<std::string> argv = {"mariadbd",
                                     "--no-defaults",
                                     "--datadir=" + dir_ + "/data",
                                     "--socket=" + conn_.socket,
                                     "--port=" + std::to_string(conn_.port),
                                     "--bind-address=127.0.0.1",
                                     "--pid-file=" + dir_ + "/mysqld.pid",
                                     "--skip-log-bin",
                                     "--innodb-buffer-pool-size=16M",
                                     "--innodb-flush-log-at-trx-commit=0",
                                     "--max-connections=200",
                                     kLogFileSize};
    if (geteuid() == 0) argv.push_back("--user=root");
    auto pid = Spawn(argv, dir_ + "/server.log");
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!connectLocked()) {
      if (Exited(pid_) || std::chrono::steady_clock::now() > deadline) {
        pid_ = -1;
        return util::Fail("mariadbd did not start: " + LogTail(dir_ + "/server.log"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

 private:
  // A new data folder with the test account, the database and the schema; leaves it running.
  util::Result<void> initialise(const std::string& schema) {
    std::vector<std::string> install = {"mariadb-install-db",
                                        "--no-defaults",
                                        "--datadir=" + dir_ + "/data",
                                        "--auth-root-authentication-method=normal",
                                        "--skip-test-db",
                                        kLogFileSize};
    if (geteuid() == 0) install.push_back("--user=root");
    if (auto r = Run(install, dir_ + "/install.log"); !r) return r;
    if (auto r = Start(); !r) return r;
    if (auto r = admin(fmt::format("CREATE DATABASE {0} CHARACTER SET utf8mb4;"
                                   "CREATE USER '{1}'@'%' IDENTIFIED BY '{2}';"
                                   "CREATE USER '{1}'@'localhost' IDENTIFIED BY '{2}';"
                                   "GRANT ALL ON {0}.* TO '{1}'@'%';"
                                   "GRANT ALL ON {0}.* TO '{1}'@'localhost';",
                                   kDatabase, kUser, kPassword));
        !r) {
      return r;
    }
    return Exec(schema);
  }

  util::Result<void> admin(const std::string& sql) {
    std::lock_guard lock(mu_);
    if (auto r = connectLocked(); !r) return r;
    return runLocked(sql, nullptr);
  }

  // As root over the socket, with several statements to a call.
  util::Result<void> connectLocked() {
    if (admin_ != nullptr) return {};
    MYSQL* m = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    if (mysql_real_connect(m, "localhost", "root", "", nullptr, 0, conn_.socket.c_str(),
                           CLIENT_MULTI_STATEMENTS) == nullptr) {
      util::Error error(mysql_error(m));
      mysql_close(m);
      return std::unexpected(error);
    }
    admin_ = m;
    return {};
  }

  void disconnectLocked() {
    if (admin_ != nullptr) mysql_close(admin_);
    admin_ = nullptr;
  }

  // Runs `sql`, reading every result; the first column of the rows goes to `ids` when given.
  util::Result<void> runLocked(const std::string& sql, std::vector<unsigned long>* ids) {
    if (mysql_real_query(admin_, sql.data(), sql.size()) != 0) return failLocked();
    for (;;) {
      if (MYSQL_RES* res = mysql_store_result(admin_)) {
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
          if (ids != nullptr && row[0] != nullptr) ids->push_back(std::stoul(row[0]));
        }
        mysql_free_result(res);
      } else if (mysql_field_count(admin_) != 0) {
        return failLocked();
      }
      const int next = mysql_next_result(admin_);
      if (next < 0) return {};
      if (next > 0) return failLocked();
    }
  }

  std::unexpected<util::Error> failLocked() {
    util::Error error(mysql_error(admin_));
    // The connection may be out of step now; the next call opens a new one.
    disconnectLocked();
    return std::unexpected(error);
  }

  std::string dir_;
  ServerConnection conn_;
  std::mutex mu_;
  pid_t pid_ = -1;
  MYSQL* admin_ = nullptr;
};

}  // namespace

util::Result<DatabaseServer*> MariaDb() {
  static MariaDbServer server;
  static const util::Result<void> started = server.Init();
  if (!started) return std::unexpected(started.error());
  return &server;
}

}  // namespace taskoro::testsupport::db
