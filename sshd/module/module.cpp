/*
 * Assembles the daemon's components in dependency order and hands them out through
 * TaskoroGitModule's accessors. It builds the logger, the database, metrics wired to that
 * database, repositories, handlers, the event engine, the access limiter and the two logging
 * middlewares. The enterprise setting chooses which public-key and exec handlers are built. A
 * failure to create the database or to start the engine aborts construction with a wrapped error.
 */
#include "sshd/module/module.hpp"

#include <algorithm>
#include <string>

#include "shared/infrastructure/crosscutting/logger/structured_logger.hpp"
#include "shared/infrastructure/repository/enterprise_space_repository_on_db.hpp"
#include "shared/infrastructure/repository/git_repository_repository_on_db.hpp"
#include "shared/infrastructure/repository/project_user_repository_on_db.hpp"
#include "shared/infrastructure/repository/remote_address_repository_on_db.hpp"
#include "shared/infrastructure/repository/space_repository_on_db.hpp"
#include "shared/infrastructure/repository/user_repository_on_db.hpp"
#include "sshd/handler/channel/access_limiter.hpp"
#include "sshd/handler/channel/enterprise_exec_request_handler.hpp"
#include "sshd/handler/channel/exec_request_handler.hpp"
#include "sshd/handler/channel/putty_request_handler.hpp"
#include "sshd/handler/channel/shell_request_handler.hpp"
#include "sshd/handler/publickey/enterprise_public_key_handler.hpp"
#include "sshd/handler/publickey/public_key_handler.hpp"
#include "sshd/middleware/logging_channel_request.hpp"
#include "sshd/middleware/logging_public_key.hpp"

namespace taskoro::sshd::module {
namespace {

using repository::database::DB;

// Every component, built once in dependency order; the accessors hand out these instances.
class taskoroGitModule final : public TaskoroGitModule {
 public:
  // Each accessor returns a shared handle to the single instance built in NewTaskoroGitModule, so
  // every caller sees the same component.
  std::shared_ptr<const config::ApplicationConfig> ApplicationConfig() const override {
    return app;
  }
  std::shared_ptr<const model::ConnLimiterConfig> ConnLimiterConfig() const override {
    return limit;
  }
  std::shared_ptr<repository::database::DB> DB() const override { return db; }
  server::ChannelRequestHandlerPtr ExecRequestHandler() const override { return exec; }
  std::shared_ptr<logger::Logger> Logger() const override { return log; }
  server::ChannelRequestMiddleware LoggingChannelRequest() const override {
    return loggingChannelRequest;
  }
  server::PublicKeyMiddleware LoggingPublicKey() const override { return loggingPublicKey; }
  std::shared_ptr<metrics::Metrics> Metrics() const override { return metrics; }
  server::PublicKeyHandlerPtr PublicKeyHandler() const override { return publicKey; }
  server::ChannelRequestHandlerPtr PuttyRequestHandler() const override { return putty; }
  server::ChannelRequestHandlerPtr ShellRequestHandler() const override { return shell; }
  std::shared_ptr<handler::channel::ProcessGroups> RunningProcessGroups() const override {
    return processGroups;
  }
  std::shared_ptr<transport::Engine> Engine() const override { return engine; }

  // The fields are public so NewTaskoroGitModule can fill them step by step; each stays null until
  // it is set.
  std::shared_ptr<transport::Engine> engine;
  std::shared_ptr<const config::ApplicationConfig> app;
  std::shared_ptr<const model::ConnLimiterConfig> limit;
  std::shared_ptr<logger::Logger> log;
  std::shared_ptr<repository::database::DB> db;
  std::shared_ptr<metrics::Metrics> metrics;
  server::ChannelRequestHandlerPtr exec;
  server::ChannelRequestHandlerPtr shell;
  server::ChannelRequestHandlerPtr putty;
  server::PublicKeyHandlerPtr publicKey;
  server::ChannelRequestMiddleware loggingChannelRequest;
  server::PublicKeyMiddleware loggingPublicKey;
  // Made with the module, before any handler, so whichever exec handler is built receives this
  // same ProcessGroups instance.
  std::shared_ptr<handler::channel::ProcessGroups> processGroups =
      std::make_shared<handler::channel::ProcessGroups>();
};

// The database handle for the configured driver; the name is compared exactly.
util::Result<std::shared_ptr<DB>> newDB(const model::DatabaseConfig& cfg) {
  // Names are case-sensitive, so for example "MySQL" falls through to the error.
  if (cfg.DriverName == "mysql") return repository::database::NewMysqlDB(cfg);
  if (cfg.DriverName == "postgres") return repository::database::NewPostgresDB(cfg);
  if (cfg.DriverName == "sqlite3") return repository::database::NewSqliteDB(cfg);
  return util::Fail("unsupported database driver \"" + cfg.DriverName +
                    "\" (use mysql, postgres or sqlite3)");
}

// Out-of-range counts mean the defaults: one loop per core, at least one worker.
transport::Engine::Options engineOptions(const config::ApplicationConfig& app) {
  // Workers is clamped into 1 to 65536 (0 becomes 1), and login workers get the same cap.
  // EventLoops is clamped into 0 to 1024, so for example -3 becomes 0.
  const auto workers = static_cast<std::size_t>(std::clamp<std::int64_t>(app.Workers, 1, 1 << 16));
  return {
      .Loops = static_cast<unsigned>(std::clamp<std::int64_t>(app.EventLoops, 0, 1024)),
      .Workers = {.MaxThreads = workers},
      .LoginWorkers = {.MaxThreads = workers},
  };
}

}  // namespace

util::Result<std::unique_ptr<TaskoroGitModule>> NewTaskoroGitModule(
    const config::TaskoroGitSSHDConfig& config) {
  // The order below matters: the database must exist before the metrics and repositories, and the
  // engine and metrics before the limiter.
  auto mdl = std::make_unique<taskoroGitModule>();
  mdl->app = config.App;
  mdl->limit = config.Limit;
  mdl->log = logger::NewStructuredLogger(*config.Logger);

  auto db = newDB(*config.DB);
  // Returns early, so a failed database leaves nothing else built.
  if (!db) return util::Fail(db.error(), "failed to create the component container");
  mdl->db = *db;
  // Weak: the handle holds the metrics as its observer.
  mdl->metrics = std::make_shared<metrics::Metrics>([db = std::weak_ptr(mdl->db)] {
    // Once the database is gone, the pool figures read as a default PoolStats.
    const auto handle = db.lock();
    return handle ? handle->Stats() : repository::database::PoolStats{};
  });
  // The database reports its activity to the metrics' Database group.
  mdl->db->SetObserver(mdl->metrics->Database());

  auto spaces = repository::NewSpaceRepositoryOnDB(mdl->db);
  auto enterpriseSpaces = repository::NewEnterpriseSpaceRepositoryOnDB(mdl->db);
  auto remoteAddresses = repository::NewRemoteAddressRepositoryOnDB(mdl->db);
  auto gitRepositories = repository::NewGitRepositoryRepositoryOnDB(mdl->db);
  auto projectUsers = repository::NewProjectUserRepositoryOnDB(mdl->db);
  auto users = repository::NewUserRepositoryOnDB(mdl->db);

  mdl->shell = handler::channel::NewShellRequestHandler(mdl->log);
  mdl->putty = handler::channel::NewPuttyRequestHandler(mdl->log);
  // A failure to start the event loops returns before the limiter and exec handler are built.
  auto engine = transport::Engine::Start(engineOptions(*config.App));
  if (!engine) return util::Fail(engine.error(), "failed to start the event loops");
  mdl->engine = std::move(*engine);
  // The limiter counts its waits into the metrics' Limiter group and is given the engine. It is
  // built in both modes, but only the non-enterprise exec handler is given it.
  auto limiter = handler::channel::NewAccessLimiter(mdl->log, config.Limit,
                                                    mdl->metrics->Limiter(), mdl->engine);
  // Enterprise mode looks up spaces in the enterprise repository, and its exec handler is built
  // without the limiter or the limit config.
  if (config.App->Enterprise) {
    mdl->publicKey = handler::publickey::NewEnterprisePublicKeyHandler(mdl->log, enterpriseSpaces,
                                                                       remoteAddresses, users);
    mdl->exec = handler::channel::NewEnterpriseExecRequestHandler(
        config.App, config.Git, mdl->log, gitRepositories, projectUsers, mdl->processGroups);
  } else {
    mdl->publicKey =
        handler::publickey::NewPublicKeyHandler(mdl->log, spaces, remoteAddresses, users);
    mdl->exec = handler::channel::NewExecRequestHandler(config.App, config.Git, config.Limit,
                                                        mdl->log, gitRepositories, projectUsers,
                                                        limiter, mdl->processGroups);
  }
  // The middlewares count into the same registry that Scrape reads, git commands for channel
  // requests and logins for public keys.
  mdl->loggingChannelRequest =
      middleware::NewLoggingChannelRequest(mdl->log, mdl->metrics->GitCommands());
  mdl->loggingPublicKey = middleware::NewLoggingPublicKey(mdl->log, mdl->metrics->Logins());
  return mdl;
}

}  // namespace taskoro::sshd::module
