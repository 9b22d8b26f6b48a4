#include <fmt/format.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/db/data_cache.hpp"
#include "tests/support/db/db_servers.hpp"
#include "tests/support/db/process.hpp"

namespace taskoro::testsupport::db {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";
constexpr const char* kUser = "taskoro";
constexpr const char* kPassword = "p@ss:w/rd ?x=y&z;";  // no quote: it goes into set-up SQL
constexpr const char* kDatabase = "taskoro";
// The client's default port, under which a "unix" configuration looks for the socket.
constexpr int kDefaultPort = 5432;

class PostgresServer final : public DatabaseServer {
 public:
  PostgresServer() : dir_(ScratchDir() + "/postgres") {}
  // Immediate shutdown: the data is thrown away, but shared memory is still released.
  ~PostgresServer() override {
    if (pid_ > 0) StopProcess(pid_, SIGQUIT);
  }

  util::Result<void> Init() {
    auto account = PostgresAccount();
    if (!account) return std::unexpected(account.error());
    runAs_ = *account;
    auto port = FreePort();
    if (!port) return std::unexpected(port.error());
    const std::string defaultPortDir = dir_ + "/default-port";
    conn_ = ServerConnection{"127.0.0.1", *port, defaultPortDir, kUser, kPassword, kDatabase};
    for (const auto& d : {dir_, dir_ + "/sock", defaultPortDir}) {
      std::filesystem::create_directories(d);
      if (runAs_ && chown(d.c_str(), runAs_->uid, runAs_->gid) != 0) {
        return util::Fail("cannot hand " + d + " to the PostgreSQL account");
      }
    }
    std::filesystem::create_symlink(fmt::format("{}/sock/.s.PGSQL.{}", dir_, conn_.port),
                                    fmt::format("{}/.s.PGSQL.{}", defaultPortDir, kDefaultPort));

    auto schema = ReadFile(SchemaDir() + "/postgres.sql");
    if (!schema) return std::unexpected(schema.error());
    const std::string key = DataCacheKey("postgres", std::string(kBin) + "postgres",
                                         {*schema, kUser, kPassword, kDatabase});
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

  util::Result<void> Exec(const std::string& sql) override { return admin(kDatabase, sql); }

  util::Result<void> KillClientConnections() override {
    return admin(kDatabase, fmt::format("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                        "WHERE usename = '{}'",
                                        kUser));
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
    auto pid =
        Spawn({std::string(kBin) + "postgres", "-D", dir_ + "/data", "-p",
               std::to_string(conn_.port), "-k", dir_ + "/sock", "-c", "listen_addresses=127.0.0.1",
               "-c", "fsync=off", "-c", "shared_buffers=16MB", "-c", "max_connections=100"},
              // Immediate shutdown still releases the shared memory; a kill would not.
              dir_ + "/server.log", runAs_, SIGQUIT);
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    const std::string port = std::to_string(conn_.port);
    const char* keys[] = {"host", "port", "user", "dbname", nullptr};
    const std::string sock = dir_ + "/sock";
    const char* values[] = {sock.c_str(), port.c_str(), "postgres", "postgres", nullptr};
    while (PQpingParams(keys, values, 0) != PQPING_OK) {
      if (Exited(pid_) || std::chrono::steady_clock::now() > deadline) {
        pid_ = -1;
        return util::Fail("postgres did not start: " + LogTail(dir_ + "/server.log"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

 private:
  // A new data folder with the test account, the database and the schema; leaves it running.
  util::Result<void> initialise(const std::string& schema) {
    if (auto r = Run({std::string(kBin) + "initdb", "-D", dir_ + "/data", "-U", "postgres", "-A",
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
    // CREATE DATABASE must run on its own, outside the transaction of a multi-statement text.
    for (const auto& sql : {fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}'", kUser, kPassword),
                            fmt::format("CREATE DATABASE {} OWNER {}", kDatabase, kUser)}) {
      if (auto r = admin("postgres", sql); !r) return r;
    }
    return Exec(fmt::format("SET ROLE {}; {} RESET ROLE;", kUser, schema));
  }

  // As the administrator over the socket; a connection per call keeps this simple.
  util::Result<void> admin(const std::string& database, const std::string& sql) {
    const std::string port = std::to_string(conn_.port);
    const std::string sock = dir_ + "/sock";
    const char* keys[] = {"host", "port", "user", "dbname", nullptr};
    const char* values[] = {sock.c_str(), port.c_str(), "postgres", database.c_str(), nullptr};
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
  std::optional<RunAs> runAs_;
  std::mutex mu_;
  pid_t pid_ = -1;
};

}  // namespace

util::Result<DatabaseServer*> Postgres() {
  static PostgresServer server;
  static const util::Result<void> started = server.Init();
  if (!started) return std::unexpected(started.error());
  return &server;
}

}  // namespace taskoro::testsupport::db
