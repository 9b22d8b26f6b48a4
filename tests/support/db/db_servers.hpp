#pragma once
// Throw-away database servers for tests: a MariaDB server and a PostgreSQL server, each started
// on first use in a temporary directory (loopback TCP on a free port and a Unix socket), loaded
// with the tables of schema/, and stopped with the test binary, even when it dies. The loaded
// data folders are kept in /tmp/taskoro-test-db-cache, so later binaries only copy and start.
//
//   auto server = testsupport::db::MariaDb();   // or Postgres()
//   ASSERT_TRUE(server) << server.error().what();
//   ASSERT_TRUE((*server)->Exec("INSERT INTO space (id, space_key) VALUES (1, 'demo')"));
//   model::DatabaseConfig config = (*server)->Config("tcp");

#include <memory>
#include <string>

#include "shared/domain/model/config.hpp"
#include "shared/util/error.hpp"

namespace taskoro::testsupport::db {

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

  // Sends `sig` to the server process (its main process only), e.g. SIGSTOP to make it hang.
  virtual void Signal(int sig) = 0;

  // Stops and starts the server again on the same data, port and socket.
  virtual util::Result<void> Stop() = 0;
  virtual util::Result<void> Start() = 0;
};

// The one MariaDB server of this test binary, started on the first call.
util::Result<DatabaseServer*> MariaDb();
// The one PostgreSQL server of this test binary, started on the first call.
util::Result<DatabaseServer*> Postgres();

// Creates an SQLite database file at `path` with the tables of schema/.
util::Result<void> CreateSqliteDatabase(const std::string& path);
// Runs one or more statements on the SQLite database file at `path`.
util::Result<void> SqliteExec(const std::string& path, const std::string& sql);

// The folder of the schema files.
std::string SchemaDir();

}  // namespace taskoro::testsupport::db
