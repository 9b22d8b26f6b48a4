/*
 * Builds test worlds on the throw-away database servers. ServerWorldDatabase empties the world's
 * tables when constructed, runs SQL and throws on failure, and turns the server's connection
 * settings for the backend's protocol into daemon options. StartServerWorld and
 * StartPrivateServerWorld each fetch a server from the backend, stop the test if none is
 * available, and pass through startWorldOn, which hands a new ServerWorldDatabase to StartWorld.
 */
#include "tests/e2e/server_world.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace taskoro::testing {
namespace {

// The tables the world fills; emptied before each world is built on a shared server.
constexpr const char* kTables[] = {
    "space", "users",      "user_ssh_key", "space_ip_restriction", "remote_address", "project",
    "git",   "repository", "project_user", "party_user",           "project_party"};

// A world database on one of the shared throw-away servers.
class ServerWorldDatabase final : public WorldDatabase {
 public:
  ServerWorldDatabase(db::DatabaseServer& server, std::string protocol)
      : server_(server), protocol_(std::move(protocol)) {
    // All deletes go in one Exec; a failure throws out of the constructor, so no world is built
    // over the previous test's rows.
    std::string sql;
    for (const char* table : kTables) sql += std::string("DELETE FROM ") + table + ";";
    Exec(sql);
  }

  void Exec(const std::string& sql) override {
    if (auto done = server_.Exec(sql); !done) throw std::runtime_error(done.error().what());
  }

  // Yields 14 arguments, or 16 when the config carries a parameter.
  std::vector<std::string> DaemonOptions() const override {
    const auto c = server_.Config(protocol_);
    std::vector<std::string> options{
        "--db-driver",   c.DriverName, "--db-name", c.Name,     "--db-user", c.Username,
        "--db-pass",     c.Password,   "--db-host", c.Hostname, "--db-port", std::to_string(c.Port),
        "--db-protocol", c.Protocol};
    // Left out when empty, so the daemon never gets a blank --db-param value.
    if (!c.Parameter.empty()) options.insert(options.end(), {"--db-param", c.Parameter});
    return options;
  }

 private:
  db::DatabaseServer& server_;
  std::string protocol_;
};

}  // namespace

void ServerDaemonTest::StartServerWorld(const Backend& backend, bool enterprise,
                                        const std::vector<std::string>& extraOptions) {
  auto server = backend.server();
  // ASSERT returns from this void method on failure, so startWorldOn never runs without a server.
  ASSERT_TRUE(server) << server.error().what();
  startWorldOn(**server, backend, enterprise, extraOptions);
}

void ServerDaemonTest::StartPrivateServerWorld(const Backend& backend,
                                               const std::vector<std::string>& extraOptions) {
  auto server = backend.privateServer();
  ASSERT_TRUE(server) << server.error().what();
  // Kept before the world starts so the test can stop or signal this server later.
  privateServer_ = *server;
  startWorldOn(*privateServer_, backend, false, extraOptions);
}

void ServerDaemonTest::startWorldOn(db::DatabaseServer& server, const Backend& backend,
                                    bool enterprise, const std::vector<std::string>& extraOptions) {
  StartWorld(std::make_unique<ServerWorldDatabase>(server, backend.protocol), enterprise,
             extraOptions);
}

}  // namespace taskoro::testing
