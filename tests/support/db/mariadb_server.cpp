#include <fmt/format.h>
#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "shared/util/util.hpp"
#include "tests/support/db/data_cache.hpp"
#include "tests/support/db/process.hpp"
#include "tests/support/db/test_servers.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::testing::db {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(60);
// The account of the data folder, owner of the database of the same name.
constexpr const char* kUser = "taskoro";
// Holds the separators of both connection string forms; it contains no quote, so the set-up
// statements can carry it as a literal.
constexpr const char* kPassword = "p@ss:w/rd ?x=y&z;";
// Small redo logs keep the cached data folder small.
constexpr const char* kLogFileSize = "--innodb-log-file-size=8M";

class MariaDbServer final : public TestServer {
 public:
  MariaDbServer(std::string dir, Lifetime lifetime) : dir_(std::move(dir)), lifetime_(lifetime) {}
  explicit MariaDbServer(const ServerRecord& r)
      : dir_(r.dir),
        conn_{r.host, r.port, r.socket, kUser, kPassword, kUser},
        lifetime_(Lifetime::TestRun),
        pid_(r.pid) {}

  ~MariaDbServer() override {
    // A server of the run goes on serving it: leave it as it was found.
    if (lifetime_ == Lifetime::TestRun && ownAccount_) (void)admin(dropAccount(conn_.user));
    disconnectLocked();
    // The data is thrown away: no need for a clean shutdown.
    if (lifetime_ == Lifetime::ThisProcess && pid_ > 0) StopProcess(pid_, SIGKILL);
  }

  util::Result<void> Init() {
    conn_ = ServerConnection{"127.0.0.1", GuessFreePort(), dir_ + "/mysqld.sock",
                             kUser,       kPassword,       kUser};
    std::filesystem::create_directories(dir_);
    auto schema = util::LoadDataFrom(SchemaDir() + "/mysql.sql");
    if (!schema) return std::unexpected(schema.error());
    const std::string key =
        DataCacheKey("mariadb", "/usr/sbin/mariadbd", {*schema, kUser, kPassword});
    auto cached = CopyCachedData(key, dir_ + "/data");
    if (!cached) return std::unexpected(cached.error());
    if (!*cached) {
      if (auto r = initialise(); !r) return r;
      if (auto r = Stop(); !r) return r;
      CacheData(key, dir_ + "/data");
    }
    return Start();
  }

  ServerRecord Record() const override {
    return ServerRecord{pid_, dir_, conn_.host, conn_.port, conn_.socket};
  }

  util::Result<void> UseOwnAccount() override {
    const std::string name = OwnAccountName(kUser);
    // A process of this run with the same number that was killed may have left them.
    if (auto r = admin(dropAccount(name)); !r) return r;
    if (auto r = createAccount(name); !r) return r;
    conn_.user = conn_.database = name;
    ownAccount_ = true;
    return {};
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
    return admin("USE " + conn_.database + ";" + sql);
  }

  util::Result<void> KillClientConnections() override {
    std::lock_guard lock(mu_);
    if (auto r = connectLocked(); !r) return r;
    std::vector<unsigned long> ids;
    if (auto r = runLocked(fmt::format("SELECT id FROM information_schema.processlist "
                                       "WHERE user = '{}'",
                                       conn_.user),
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
    // The data is thrown away: nothing is synced, and tables in the system tablespace make the
    // databases of test processes quick to create and drop.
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
                                     "--debug-no-sync",
                                     "--innodb-file-per-table=0",
                                     kLogFileSize};
    if (geteuid() == 0) argv.push_back("--user=root");
    const std::string log = dir_ + "/server.log";
    auto pid = Spawn(argv, log, std::nullopt, lifetime_ == Lifetime::ThisProcess ? SIGKILL : 0);
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    bool exited = false;
    if (!WaitUntil([&] { return connectLocked() || (exited = Exited(pid_)); }, kStartLimit) ||
        exited) {
      if (!exited) StopProcess(pid_, SIGKILL);
      pid_ = -1;
      return util::Fail("mariadbd did not start: " + LogTail(log));
    }
    // One line per start, so that a run's log shows how many servers it started.
    fmt::print(stderr, "test database: mariadbd {} ready on port {}\n", pid_, conn_.port);
    return {};
  }

 private:
  // A new data folder with the test account, its database and the schema; leaves it running.
  util::Result<void> initialise() {
    std::vector<std::string> install = {"mariadb-install-db",
                                        "--no-defaults",
                                        "--datadir=" + dir_ + "/data",
                                        "--auth-root-authentication-method=normal",
                                        "--skip-test-db",
                                        kLogFileSize};
    if (geteuid() == 0) install.push_back("--user=root");
    if (auto r = Run(install, dir_ + "/install.log"); !r) return r;
    if (auto r = Start(); !r) return r;
    return createAccount(kUser);
  }

  // An account `name` that owns the database `name`, which holds the schema.
  util::Result<void> createAccount(const std::string& name) {
    auto schema = util::LoadDataFrom(SchemaDir() + "/mysql.sql");
    if (!schema) return std::unexpected(schema.error());
    return admin(
        fmt::format("CREATE DATABASE {0} CHARACTER SET utf8mb4;"
                    "CREATE USER '{0}'@'%' IDENTIFIED BY '{1}';"
                    "CREATE USER '{0}'@'localhost' IDENTIFIED BY '{1}';"
                    "GRANT ALL ON {0}.* TO '{0}'@'%';"
                    "GRANT ALL ON {0}.* TO '{0}'@'localhost';"
                    "USE {0};{2}",
                    name, kPassword, *schema));
  }

  static std::string dropAccount(const std::string& name) {
    return fmt::format(
        "DROP DATABASE IF EXISTS {0};"
        "DROP USER IF EXISTS '{0}'@'%', '{0}'@'localhost';",
        name);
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
  Lifetime lifetime_;
  std::mutex mu_;
  pid_t pid_ = -1;
  MYSQL* admin_ = nullptr;
  bool ownAccount_ = false;
};

}  // namespace

util::Result<std::unique_ptr<TestServer>> StartMariaDb(const std::string& dir, Lifetime lifetime) {
  return Started(std::make_unique<MariaDbServer>(dir, lifetime));
}

std::unique_ptr<TestServer> AttachMariaDb(const ServerRecord& record) {
  return std::make_unique<MariaDbServer>(record);
}

void StopMariaDb(const ServerRecord& record) {
  // The data is thrown away: no need for a clean shutdown.
  StopForeignProcess(record.pid, SIGKILL, record.dir);
}

}  // namespace taskoro::testing::db
