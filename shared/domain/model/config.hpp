#pragma once
// Configuration records shared by the daemon's components. Made once at start, then read-only.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/util/error.hpp"

namespace YAML {
class Node;
}

namespace taskoro::model {

// Every field has an initializer, so a record may be written naming only some of its fields.

struct GitConfig {
  std::string RootDirPath{};  // root of the repository tree
  std::string BinPath{};      // carried, not consulted

  bool operator==(const GitConfig&) const = default;
};

struct DatabaseConfig {
  std::string DriverName{};
  std::string Username{};
  std::string Password{};
  std::string Name{};      // database name; for "sqlite3" the database file
  std::string Protocol{};  // "tcp" or "unix"
  std::string Hostname{};  // host name, or the socket path when Protocol is "unix"
  std::int64_t Port = 0;
  std::string Parameter{};  // extra client options, name=value pairs joined by '&'
  std::int64_t MaxOpenConns = 0;
  std::int64_t MaxIdleConns = 0;
  std::chrono::nanoseconds ConnMaxLifetime{0};

  bool operator==(const DatabaseConfig&) const = default;
};

struct LoggerConfig {
  bool Debug = false;

  bool operator==(const LoggerConfig&) const = default;
};

// One limited repository of the access limiter file.
struct Limiter {
  std::string SpaceKey{};
  std::string ProjectKey{};
  std::string RepoName{};  // without the ".git" suffix
  std::int64_t MaxUploadSize = 0;
  std::int64_t MaxReceiveSize = 0;

  bool operator==(const Limiter&) const = default;
};

struct ConnLimiterConfig {
  std::string ConfigPath{};
  bool Enabled = false;
  std::vector<Limiter> Limiters{};
  std::int64_t BlockDeadLine = 0;  // seconds; negative waits without limit

  // Compact JSON of the record, for the start-up log line.
  std::string String() const;

  bool operator==(const ConnLimiterConfig&) const = default;
};

// Fills `target` from a parsed limiter file. A value that does not fit its field leaves that
// field empty, fills the others and makes the result an error; a document that is not a
// mapping leaves `target` untouched. Keys the record does not know are ignored.
util::Result<void> DecodeYaml(const YAML::Node& document, ConnLimiterConfig& target);

}  // namespace taskoro::model
