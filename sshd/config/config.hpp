#pragma once
// The daemon's top-level configuration: every record, made once from the parsed options.

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "shared/domain/model/config.hpp"
#include "shared/util/cidr.hpp"
#include "sshd/config/options.hpp"

namespace taskoro::sshd::config {

struct ApplicationConfig {
  bool Debug = false;
  std::string BaseDomain{};
  std::int64_t Port = 0;
  std::int64_t MonitorPort = 0;
  std::vector<util::Cidr> MonitorAllow{};  // may scrape /metrics besides 127.0.0.1
  std::string PrivateKeyPath{};
  std::vector<std::string> BetaSpaces{};
  bool Enterprise = false;
  std::chrono::nanoseconds LoginGraceTime = ParsedOptions().LoginGraceTime;
  StartupLimits MaxStartups = ParsedOptions().MaxStartups;
  std::int64_t PerSourceMaxStartups = ParsedOptions().PerSourceMaxStartups;
  std::chrono::nanoseconds ShutdownTimeout = ParsedOptions().ShutdownTimeout;
  std::int64_t EventLoops = ParsedOptions().EventLoops;
  std::int64_t Workers = ParsedOptions().Workers;
  std::int64_t MaxSessions = ParsedOptions().MaxSessions;
  std::int64_t MaxGitCommands = ParsedOptions().MaxGitCommands;

  bool operator==(const ApplicationConfig&) const = default;
};

struct TaskoroGitSSHDConfig {
  std::shared_ptr<const ApplicationConfig> App;
  std::shared_ptr<const model::ConnLimiterConfig> Limit;
  std::shared_ptr<const model::GitConfig> Git;
  std::shared_ptr<const model::DatabaseConfig> DB;
  std::shared_ptr<const model::LoggerConfig> Logger;
};

// Makes every record from `options` and reads the limiter file it names. Never fails: a
// limiter file that cannot be read is reported on `out` and leaves the limiter as the reader
// left it.
TaskoroGitSSHDConfig NewTaskoroGitSSHDConfig(const ParsedOptions& options,
                                             std::ostream& out = std::cout);

}  // namespace taskoro::sshd::config
