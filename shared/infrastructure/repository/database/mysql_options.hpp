#pragma once
// The `db-param` text (name=value pairs joined by '&', as a Go DSN writes them) read into the
// MariaDB client options it stands for, and the database time-outs every driver takes from it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "shared/util/error.hpp"

namespace taskoro::repository::database {

// How long a database client waits, in whole seconds; 0 waits without limit. The defaults keep a
// database that hangs from holding logins (and their threads) for longer than a client waits.
struct DbTimeouts {
  unsigned connectSeconds = 5;  // timeout: to connect and log in to the server
  unsigned readSeconds = 10;    // readTimeout: for each answer, and for a free pool connection
  unsigned writeSeconds = 10;   // writeTimeout: for a statement to be sent
};

struct MysqlOptions {
  std::string charset = "utf8mb4";
  DbTimeouts timeouts;
  bool tlsRequired = false;              // tls=true or tls=skip-verify
  bool tlsVerifyServer = false;          // tls=true
  bool allowCleartextPasswords = false;  // allowCleartextPasswords=true
};

// Unknown names and malformed values are errors. parseTime, loc and interpolateParams are
// accepted and change nothing: they concern only how a Go client converts values.
util::Result<MysqlOptions> ParseMysqlOptions(std::string_view parameter);

// Only the time-outs of `parameter`, for the drivers that take nothing else from it; other names
// are not looked at.
util::Result<DbTimeouts> ParseDbTimeouts(std::string_view parameter);

// A Go duration text ("5s", "1m30s", "250ms") in whole seconds, rounded up.
util::Result<unsigned> ParseDurationSeconds(std::string_view text);

}  // namespace taskoro::repository::database
