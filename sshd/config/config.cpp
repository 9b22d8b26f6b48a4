/*
 * Turns the parsed options into the daemon's configuration records. Each record is held as a
 * shared pointer to const, so all holders share one copy that none can change. Most fields are
 * copied one to one; Debug feeds both the application record and the logger record. Only the
 * limiter record comes from a file, read once here.
 */
#include "sshd/config/config.hpp"

#include <fmt/ostream.h>

#include "shared/util/util.hpp"

namespace taskoro::sshd::config {
namespace {

// An empty path skips the file and yields a default-constructed record. With a path, a failed
// ReadYaml is only printed, not returned, so the daemon still starts with whatever the record
// holds.
model::ConnLimiterConfig readConnLimiterConfig(const std::string& path, std::ostream& out) {
  model::ConnLimiterConfig limit;
  if (!path.empty() && !util::ReadYaml(path, limit)) {
    // The logger does not exist yet, hence the plain line.
    fmt::print(out, "could not read a conn limiter config file: {}\n", path);
  }
  // Always the option's value, whatever the file said.
  limit.ConfigPath = path;
  return limit;
}

}  // namespace

// Field names differ between the two sides, such as GitSSHPort becoming App->Port and DBUser
// becoming DB->Username, so a new or renamed option has to be mapped here by hand. `out` receives
// only the limiter message.
TaskoroGitSSHDConfig NewTaskoroGitSSHDConfig(const ParsedOptions& options, std::ostream& out) {
  auto app = std::make_shared<const ApplicationConfig>(ApplicationConfig{
      .Debug = options.Debug,
      .BaseDomain = options.BaseDomain,
      .Port = options.GitSSHPort,
      .MonitorPort = options.GitSSHMonitorPort,
      .MonitorAllow = options.MonitorAllow,
      .PrivateKeyPath = options.PrivateKeyPath,
      .BetaSpaces = options.GitBetaSpaces,
      .Enterprise = options.Enterprise,
      .LoginGraceTime = options.LoginGraceTime,
      .MaxStartups = options.MaxStartups,
      .PerSourceMaxStartups = options.PerSourceMaxStartups,
      .ShutdownTimeout = options.ShutdownTimeout,
      .EventLoops = options.EventLoops,
      .Workers = options.Workers,
      .MaxSessions = options.MaxSessions,
      .MaxGitCommands = options.MaxGitCommands,
  });
  auto git = std::make_shared<const model::GitConfig>(model::GitConfig{
      .RootDirPath = options.GitRootPath,
      .BinPath = options.GitBinPath,
  });
  auto db = std::make_shared<const model::DatabaseConfig>(model::DatabaseConfig{
      .DriverName = options.DBDriver,
      .Username = options.DBUser,
      .Password = options.DBPass,
      .Name = options.DBName,
      .Protocol = options.DBProtocol,
      .Hostname = options.DBHost,
      .Port = options.DBPort,
      .Parameter = options.DBParam,
      .MaxOpenConns = options.DBMaxOpenConns,
      .MaxIdleConns = options.DBMaxIdleConns,
      .ConnMaxLifetime = options.DBConnMaxLifetime,
  });
  auto logger = std::make_shared<const model::LoggerConfig>(model::LoggerConfig{
      .Debug = options.Debug,
  });
  auto limit = std::make_shared<const model::ConnLimiterConfig>(
      readConnLimiterConfig(options.ConnLimiterConfigPath, out));
  return TaskoroGitSSHDConfig{
      .App = std::move(app),
      .Limit = std::move(limit),
      .Git = std::move(git),
      .DB = std::move(db),
      .Logger = std::move(logger),
  };
}

}  // namespace taskoro::sshd::config
