#pragma once
// End-to-end tests on worlds kept in the throw-away MariaDB and PostgreSQL servers of
// tests/support/db: in this process's database on the servers of the run, or on a server of the
// test's own when it stops or signals it.

#include <ostream>

#include "tests/e2e/e2e_test.hpp"
#include "tests/support/db/db_servers.hpp"

namespace taskoro::testing {

// A database server and the way the daemon reaches it.
struct Backend {
  const char* name;
  util::Result<db::DatabaseServer*> (*server)();
  util::Result<db::PrivateServer*> (*privateServer)();
  const char* protocol;  // "tcp" or "unix"
};

// How GoogleTest shows a backend parameter, in place of its bytes.
inline void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

inline constexpr Backend kBackends[] = {
    {"MariaDbTcp", &db::MariaDb, &db::PrivateMariaDb, "tcp"},
    {"PostgresUnix", &db::Postgres, &db::PrivatePostgres, "unix"},
};

class ServerDaemonTest : public DaemonTest {
 protected:
  // Builds the world in this process's database on `backend`'s server, in place of the rows of
  // the test before, and starts a daemon on it.
  void StartServerWorld(const Backend& backend, bool enterprise = false,
                        const std::vector<std::string>& extraOptions = {});
  // The same on a server of this process's own (privateServer_), which the test may stop,
  // start or signal without disturbing the tests running beside it.
  void StartPrivateServerWorld(const Backend& backend,
                               const std::vector<std::string>& extraOptions = {});

  db::PrivateServer* privateServer_ = nullptr;

 private:
  void startWorldOn(db::DatabaseServer& server, const Backend& backend, bool enterprise,
                    const std::vector<std::string>& extraOptions);
};

}  // namespace taskoro::testing
