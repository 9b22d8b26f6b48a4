#pragma once
// The MariaDB and PostgreSQL servers behind db_servers.hpp: started in a folder by this process,
// or attached to one that the set-up test of the run started.

#include <memory>
#include <string>

#include "tests/support/db/db_servers.hpp"
#include "tests/support/db/run_servers.hpp"

namespace taskoro::testing::db {

// Who ends a server that this process starts.
enum class Lifetime {
  ThisProcess,  // it dies with this process, however that ends
  TestRun,      // it outlives this process; the clean-up test of the run stops it
};

class TestServer : public PrivateServer {
 public:
  // Where it runs, for the other processes of the run.
  virtual ServerRecord Record() const = 0;
  // Makes a database and account of this process's own from schema/ and switches Connection(),
  // Config() and Exec() to them. Both are dropped with this object when the server outlives it.
  virtual util::Result<void> UseOwnAccount() = 0;
};

// Readies and starts `server` (its Init()); one that fails half way is stopped again, as a server
// of the run would otherwise outlive the failure.
template <class Server>
util::Result<std::unique_ptr<TestServer>> Started(std::unique_ptr<Server> server) {
  if (auto r = server->Init(); !r) {
    (void)server->Stop();
    return std::unexpected(r.error());
  }
  return server;
}

util::Result<std::unique_ptr<TestServer>> StartMariaDb(const std::string& dir, Lifetime lifetime);
// A server of the run, which its clean-up test stops (lifetime TestRun).
std::unique_ptr<TestServer> AttachMariaDb(const ServerRecord& record);
// Stops a server that another process started; it leaves its folder.
void StopMariaDb(const ServerRecord& record);

util::Result<std::unique_ptr<TestServer>> StartPostgres(const std::string& dir, Lifetime lifetime);
std::unique_ptr<TestServer> AttachPostgres(const ServerRecord& record);
void StopPostgres(const ServerRecord& record);

// The name of the account and database of this process on a server of the run.
std::string OwnAccountName(const std::string& base);

}  // namespace taskoro::testing::db
