#pragma once
// The `db-param` text of a MySQL connection (name=value pairs joined by '&', as a Go DSN writes
// them) read into the MariaDB client options it stands for.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "shared/util/error.hpp"

namespace taskoro::repository::database {

struct MysqlOptions {
  std::string charset = "utf8mb4";
  std::optional<unsigned> connectTimeoutSeconds;  // timeout
  std::optional<unsigned> readTimeoutSeconds;     // readTimeout
  std::optional<unsigned> writeTimeoutSeconds;    // writeTimeout
  bool tlsRequired = false;                       // tls=true or tls=skip-verify
  bool tlsVerifyServer = false;                   // tls=true
  bool allowCleartextPasswords = false;           // allowCleartextPasswords=true
};

// Unknown names and malformed values are errors. parseTime, loc and interpolateParams are
// accepted and change nothing: they concern only how a Go client converts values.
util::Result<MysqlOptions> ParseMysqlOptions(std::string_view parameter);

// A Go duration text ("5s", "1m30s", "250ms") in whole seconds, rounded up.
util::Result<unsigned> ParseDurationSeconds(std::string_view text);

}  // namespace taskoro::repository::database
