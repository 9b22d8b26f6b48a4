#include <fmt/format.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";
// The account of the data folder, owner of the database of the same name.
constexpr const char* kUser = "taskoro";
constexpr const char* kPassword = "p@ss:w/rd ?x=y&z;";  // no quote: it goes into set-up SQL
// The administrator, who connects over the socket without a password.
constexpr const char* kAdmin = "postgres";
// The client's default port, under which a "unix" configuration looks for the socket.
constexpr int kDefaultPort = 5432;

class PostgresServer final : public TestServer {
 public:
  PostgresServer(std::string dir, Lifetime lifetime) : dir_(std::move(dir)), lifetime_(lifetime) {}
  explicit PostgresServer(const ServerRecord& r)
      : dir_(r.dir),
        conn_{r.host, r.port, r.socket, kUser, kPassword, kUser},
        lifetime_(Lifetime::TestRun),
        pid_(r.pid) {}

  ~PostgresServer() override {
    // A server of the run goes on serving it: leave it as it was found.
    if (lifetime_ == Lifetime::TestRun && ownAccount_) (void)dropAccount(conn_.user);
    // Immediate shutdown: the data is thrown away, but shared memory is still released.
    if (lifetime_ == Lifetime::ThisProcess && pid_ > 0) StopProcess(pid_, SIGQUIT);
  }

  util::Result<void> Init() {
    auto account = PostgresAccount();
    if (!account) return std::unexpected(account.error());
    runAs_ = *account;
    const std::string defaultPortDir = dir_ + "/default-port";
    conn_ = ServerConnection{"127.0.0.1", GuessFreePort(), defaultPortDir, kUser, kPassword, kUser};
    for (const auto& d : {dir_, dir_ + "/sock", defaultPortDir}) {
      std::filesystem::create_directories(d);
      if (runAs_ && chown(d.c_str(), runAs_->uid, runAs_->gid) != 0) {
        return util::Fail("cannot hand " + d + " to the PostgreSQL account");
      }
    }
    std::filesystem::create_symlink(fmt::format("{}/sock/.s.PGSQL.{}", dir_, conn_.port),
                                    fmt::format("{}/.s.PGSQL.{}", defaultPortDir, kDefaultPort));

    auto schema = util::LoadDataFrom(SchemaDir() + "/postgres.sql");
    if (!schema) return std::unexpected(schema.error());
    const std::string key =
        DataCacheKey("postgres", std::string(kBin) + "postgres", {*schema, kUser, kPassword});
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
    if (auto r = dropAccount(name); !r) return r;
    if (auto r = createAccount(name); !r) return r;
    conn_.user = conn_.database = name;
    ownAccount_ = true;
    return {};
  }

  const ServerConnection& Connection() const override { return conn_; }

  model::DatabaseConfig Config(const std::string& protocol) const override {
    model::DatabaseConfig c;
    c.DriverName = "postgres";
    c.Username = conn_.user;
    c.Password = conn_.password;
    c.Name = conn_.database;
    c.Protocol = protocol;
    c.Hostname = protocol == "unix" ? conn_.socket : conn_.host;
    c.Port = conn_.port;
    c.MaxIdleConns = 2;
    return c;
  }

  util::Result<void> Exec(const std::string& sql) override { return admin(conn_.database, sql); }

  util::Result<void> KillClientConnections() override {
    return admin(conn_.database,
                 fmt::format("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                             "WHERE usename = '{}'",
                             conn_.user));
  }

  void Signal(int sig) override {
    std::lock_guard lock(mu_);
    if (pid_ > 0) ::kill(pid_, sig);
  }

  util::Result<void> Stop() override {
    std::lock_guard lock(mu_);
    // Fast shutdown: open connections are ended rather than waited for.
    if (pid_ > 0) StopProcess(pid_, SIGINT);
    pid_ = -1;
    return {};
  }

  util::Result<void> Start() override {
    std::lock_guard lock(mu_);
    if (pid_ > 0) return {};
    const std::string log = dir_ + "/server.log";
    auto pid =
        Spawn({std::string(kBin) + "postgres", "-D", dir_ + "/data", "-p",
               std::to_string(conn_.port), "-k", dir_ + "/sock", "-c", "listen_addresses=127.0.0.1",
               "-c", "fsync=off", "-c", "shared_buffers=16MB", "-c", "max_connections=100"},
              // Immediate shutdown still releases the shared memory; a kill would not.
              log, runAs_, lifetime_ == Lifetime::ThisProcess ? SIGQUIT : 0);
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    const std::string port = std::to_string(conn_.port);
    const char* keys[] = {"host", "port", "user", "dbname", nullptr};
    const std::string sock = dir_ + "/sock";
    const char* values[] = {sock.c_str(), port.c_str(), kAdmin, kAdmin, nullptr};
    bool exited = false;
    const auto answers = [&] { return PQpingParams(keys, values, 0) == PQPING_OK; };
    if (!WaitUntil([&] { return answers() || (exited = Exited(pid_)); }, kStartLimit) || exited) {
      if (!exited) StopProcess(pid_, SIGQUIT);
      pid_ = -1;
      return util::Fail("postgres did not start: " + LogTail(log));
    }
    // One line per start, so that a run's log shows how many servers it started.
    fmt::print(stderr, "test database: postgres {} ready on port {}\n", pid_, conn_.port);
    return {};
  }

 private:
  // A new data folder with the test account, its database and the schema; leaves it running.
  util::Result<void> initialise() {
    if (auto r = Run({std::string(kBin) + "initdb", "-D", dir_ + "/data", "-U", kAdmin, "-A",
                      "trust", "-E", "UTF8", "--locale=C", "--no-sync"},
                     dir_ + "/initdb.log", runAs_);
        !r) {
      return r;
    }
    // Only the administrator goes without a password.
    std::ofstream(dir_ + "/data/pg_hba.conf") << "local all postgres trust\n"
                                                 "local all all scram-sha-256\n"
                                                 "host all all 127.0.0.1/32 scram-sha-256\n";
    if (auto r = Start(); !r) return r;
    return createAccount(kUser);
  }

  // An account `name` that owns the database `name`, which holds the schema.
  util::Result<void> createAccount(const std::string& name) {
    auto schema = util::LoadDataFrom(SchemaDir() + "/postgres.sql");
    if (!schema) return std::unexpected(schema.error());
    // CREATE DATABASE must run on its own, outside the transaction of a multi-statement text.
    for (const auto& sql :
         {fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}'", name, kPassword),
          // With fsync off, copying the template's files is quicker than logging them.
          fmt::format("CREATE DATABASE {0} OWNER {0} STRATEGY FILE_COPY", name)}) {
      if (auto r = admin(kAdmin, sql); !r) return r;
    }
    return admin(name, fmt::format("SET ROLE {}; {} RESET ROLE;", name, *schema));
  }

  util::Result<void> dropAccount(const std::string& name) {
    // Connections left open, such as a killed daemon's, would hold the database.
    for (const auto& sql : {fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name),
                            fmt::format("DROP ROLE IF EXISTS {}", name)}) {
      if (auto r = admin(kAdmin, sql); !r) return r;
    }
    return {};
  }

  // As the administrator over the socket; a connection per call keeps this simple.
  util::Result<void> admin(const std::string& database, const std::string& sql) {
    const std::string port = std::to_string(conn_.port);
    const std::string sock = dir_ + "/sock";
    const char* keys[] = {"host", "port", "user", "dbname", nullptr};
    const char* values[] = {sock.c_str(), port.c_str(), kAdmin, database.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 0);
    util::Result<void> result;
    if (PQstatus(c) != CONNECTION_OK) {
      result = util::Fail(PQerrorMessage(c));
    } else {
      PQsetNoticeProcessor(
          c, [](void*, const char*) {}, nullptr);
      PGresult* r = PQexec(c, sql.c_str());
      const auto status = PQresultStatus(r);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        result = util::Fail(PQresultErrorMessage(r));
      }
      PQclear(r);
    }
    PQfinish(c);
    return result;
  }

  std::string dir_;
  ServerConnection conn_;
  Lifetime lifetime_;
  std::optional<RunAs> runAs_;
  std::mutex mu_;
  pid_t pid_ = -1;
  bool ownAccount_ = false;
};

}  // namespace

util::Result<std::unique_ptr<TestServer>> StartPostgres(const std::string& dir, Lifetime lifetime) {
  return Started(std::make_unique<PostgresServer>(dir, lifetime));
}

std::unique_ptr<TestServer> AttachPostgres(const ServerRecord& record) {
  return std::make_unique<PostgresServer>(record);
}

void StopPostgres(const ServerRecord& record) {
  // Immediate shutdown releases the shared memory; a kill would not.
  StopForeignProcess(record.pid, SIGQUIT, record.dir);
}

}  // namespace taskoro::testing::db
