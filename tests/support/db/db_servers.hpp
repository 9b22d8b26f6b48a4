#pragma once
// Throw-away database servers for tests: a MariaDB server and a PostgreSQL server (loopback TCP
// on a free port and a Unix socket), loaded with the tables of schema/.
//
// Under CTest the set-up test `db_servers_start` starts one of each for the whole run, and every
// test process gets a database and account of its own on them, so that cases running side by
// side never see each other's rows. A test binary run by hand starts its own servers on first
// use instead. Tests that stop, start or signal a server take a private one, started for their
// process alone. Loaded data folders are kept in /tmp/taskoro-test-db-cache, so later starts
// only copy them.
//
//   auto server = testing::db::MariaDb();   // or Postgres()
//   ASSERT_TRUE(server) << server.error().what();
//   ASSERT_TRUE((*server)->Exec("INSERT INTO space (id, space_key) VALUES (1, 'demo')"));
//   model::DatabaseConfig config = (*server)->Config("tcp");

#include <string>

#include "shared/domain/model/config.hpp"
#include "shared/util/error.hpp"

namespace taskoro::testing::db {

// How clients reach a server. The account owns `database` and has a password holding the
// separators of connection strings, so that only values passed one by one work.
struct ServerConnection {
  std::string host;  // loopback address for TCP
  int port = 0;
  // MariaDB: the socket file. PostgreSQL: a directory holding the socket under the client's
  // default port, as a configuration with protocol "unix" reaches it.
  std::string socket;
  std::string user;
  std::string password;
  std::string database;
};

// A database and the account that owns it, on a test server.
class DatabaseServer {
 public:
  virtual ~DatabaseServer() = default;

  virtual const ServerConnection& Connection() const = 0;
  // A configuration for the daemon: `protocol` "tcp" or "unix"; no open limit, two idle
  // connections kept.
  virtual model::DatabaseConfig Config(const std::string& protocol) const = 0;

  // Runs one or more statements as an administrator in the test database (fixture rows).
  virtual util::Result<void> Exec(const std::string& sql) = 0;
  // Ends every connection of the test account from the server's side.
  virtual util::Result<void> KillClientConnections() = 0;
};

// A server that this process alone uses, so that its tests may make it fail.
class PrivateServer : public DatabaseServer {
 public:
  // Sends `sig` to the server process (its main process only), e.g. SIGSTOP to make it hang.
  virtual void Signal(int sig) = 0;

  // Stops and starts the server again on the same data, port and socket.
  virtual util::Result<void> Stop() = 0;
  virtual util::Result<void> Start() = 0;
};

// This process's database on the MariaDB server of the test run, made on the first call.
util::Result<DatabaseServer*> MariaDb();
// This process's database on the PostgreSQL server of the test run, made on the first call.
util::Result<DatabaseServer*> Postgres();

// A MariaDB server of this process's own, started on the first call.
util::Result<PrivateServer*> PrivateMariaDb();
// A PostgreSQL server of this process's own, started on the first call.
util::Result<PrivateServer*> PrivatePostgres();

// Creates an SQLite database file at `path` with the tables of schema/.
util::Result<void> CreateSqliteDatabase(const std::string& path);
// Runs one or more statements on the SQLite database file at `path`.
util::Result<void> SqliteExec(const std::string& path, const std::string& sql);

// The folder of the schema files.
std::string SchemaDir();

}  // namespace taskoro::testing::db
