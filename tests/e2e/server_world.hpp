#pragma once
// End-to-end tests on worlds kept in the throw-away MariaDB and PostgreSQL servers of
// tests/support/db, one of each per test binary.

#include <ostream>

#include "tests/e2e/e2e_test.hpp"
#include "tests/support/db/db_servers.hpp"

namespace taskoro::testing {

// A database server and the way the daemon reaches it.
struct Backend {
  const char* name;
  util::Result<testsupport::db::DatabaseServer*> (*server)();
  const char* protocol;  // "tcp" or "unix"
};

// How GoogleTest shows a backend parameter, in place of its bytes.
inline void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

inline constexpr Backend kBackends[] = {
    {"MariaDbTcp", &testsupport::db::MariaDb, "tcp"},
    {"PostgresUnix", &testsupport::db::Postgres, "unix"},
};

class ServerDaemonTest : public DaemonTest {
 protected:
  // Starts `backend`'s server on first use, builds the world in it in place of the rows of the
  // test before, and starts a daemon on it.
  void StartServerWorld(const Backend& backend, bool enterprise = false,
                        const std::vector<std::string>& extraOptions = {});

  testsupport::db::DatabaseServer* server_ = nullptr;
};

}  // namespace taskoro::testing
