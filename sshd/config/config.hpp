#pragma once
// The daemon's top-level configuration: every record, made once from the parsed options.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/domain/model/config.hpp"

namespace taskoro::sshd::config {

struct ApplicationConfig {
  bool Debug = false;
  std::string BaseDomain;
  std::int64_t Port = 0;
  std::int64_t MonitorPort = 0;
  std::string PrivateKeyPath;
  std::vector<std::string> BetaSpaces;
  bool Enterprise = false;
};

struct TaskoroGitSSHDConfig {
  std::shared_ptr<const ApplicationConfig> App;
  std::shared_ptr<const model::ConnLimiterConfig> Limit;
  std::shared_ptr<const model::GitConfig> Git;
  std::shared_ptr<const model::DatabaseConfig> DB;
  std::shared_ptr<const model::LoggerConfig> Logger;
};

}  // namespace taskoro::sshd::config
