// Which servers a test process uses: the run's, when CTest's set-up test started them, or its
// own, started on first use.

#include <unistd.h>

#include <cstdlib>

#include "tests/support/db/process.hpp"
#include "tests/support/db/test_servers.hpp"

namespace taskoro::testing::db {
namespace {

using Start = util::Result<std::unique_ptr<TestServer>> (*)(const std::string&, Lifetime);
using Attach = std::unique_ptr<TestServer> (*)(const ServerRecord&);

// This process's database and account on the run's server, or on a server of its own when the
// test binary runs outside CTest.
util::Result<std::unique_ptr<TestServer>> sharedServer(const char* name,
                                                       ServerRecord RunServers::*record,
                                                       Start start, Attach attach) {
  std::unique_ptr<TestServer> server;
  if (const char* path = std::getenv(kRunServersVariable); path != nullptr && *path != '\0') {
    auto run = ReadRunServers(path);
    if (!run) return std::unexpected(run.error());
    server = attach((*run).*record);
  } else {
    auto started = start(ScratchDir() + "/" + name, Lifetime::ThisProcess);
    if (!started) return std::unexpected(started.error());
    server = std::move(*started);
  }
  if (auto r = server->UseOwnAccount(); !r) return std::unexpected(r.error());
  return server;
}

template <class Server>
util::Result<Server*> pointerTo(const util::Result<std::unique_ptr<TestServer>>& server) {
  if (!server) return std::unexpected(server.error());
  return server->get();
}

}  // namespace

std::string OwnAccountName(const std::string& base) {
  return base + "_" + std::to_string(getpid());
}

util::Result<DatabaseServer*> MariaDb() {
  static const auto server =
      sharedServer("mariadb", &RunServers::mariadb, StartMariaDb, AttachMariaDb);
  return pointerTo<DatabaseServer>(server);
}

util::Result<DatabaseServer*> Postgres() {
  static const auto server =
      sharedServer("postgres", &RunServers::postgres, StartPostgres, AttachPostgres);
  return pointerTo<DatabaseServer>(server);
}

util::Result<PrivateServer*> PrivateMariaDb() {
  static const auto server = StartMariaDb(ScratchDir() + "/mariadb-private", Lifetime::ThisProcess);
  return pointerTo<PrivateServer>(server);
}

util::Result<PrivateServer*> PrivatePostgres() {
  static const auto server =
      StartPostgres(ScratchDir() + "/postgres-private", Lifetime::ThisProcess);
  return pointerTo<PrivateServer>(server);
}

}  // namespace taskoro::testing::db
