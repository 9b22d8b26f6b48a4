#pragma once
// The typed values of the daemon's command-line options. A default-constructed record holds
// every option's default.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace taskoro::sshd::config {

// Every field has an initializer, so a record may be written naming only some of its fields.

struct ParsedOptions {
  bool Debug = false;
  std::string DBDriver = "mysql";
  std::string DBName = "taskoro";
  std::string DBUser = "root";
  std::string DBPass{};
  std::string DBHost = "localhost";
  std::int64_t DBPort = 3306;
  std::string DBParam = "parseTime=true";
  std::string DBProtocol = "tcp";
  std::int64_t DBMaxOpenConns = 50;
  std::int64_t DBMaxIdleConns = 50;
  std::chrono::nanoseconds DBConnMaxLifetime = std::chrono::minutes(1);
  std::string GitRootPath = "/data/git";
  std::string GitBinPath = "/usr/bin/git";
  std::string BaseDomain = "localhost";
  std::int64_t GitSSHPort = 2222;
  std::int64_t GitSSHMonitorPort = 2223;
  std::string PrivateKeyPath{};
  std::vector<std::string> GitBetaSpaces{};
  std::string ConnLimiterConfigPath{};
  bool Enterprise = false;
  bool ProxyProtocol = false;
  std::vector<std::string> ProxyProtocolFrom{};

  bool operator==(const ParsedOptions&) const = default;
};

}  // namespace taskoro::sshd::config
