#pragma once
// The component container: every component of the daemon, built once before anything listens.

#include <memory>

#include "shared/domain/model/config.hpp"
#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "shared/infrastructure/repository/database/db.hpp"
#include "shared/util/error.hpp"
#include "sshd/config/config.hpp"
#include "sshd/handler/channel/process_groups.hpp"
#include "sshd/metrics/metrics.hpp"
#include "sshd/server/handler.hpp"
#include "sshd/transport/engine.hpp"

namespace taskoro::sshd::module {

class TaskoroGitModule {
 public:
  virtual ~TaskoroGitModule() = default;
  virtual std::shared_ptr<const config::ApplicationConfig> ApplicationConfig() const = 0;
  virtual std::shared_ptr<const model::ConnLimiterConfig> ConnLimiterConfig() const = 0;
  virtual std::shared_ptr<repository::database::DB> DB() const = 0;
  virtual server::ChannelRequestHandlerPtr ExecRequestHandler() const = 0;
  virtual std::shared_ptr<logger::Logger> Logger() const = 0;
  virtual server::ChannelRequestMiddleware LoggingChannelRequest() const = 0;
  virtual std::shared_ptr<metrics::Metrics> Metrics() const = 0;
  virtual server::PublicKeyMiddleware LoggingPublicKey() const = 0;
  virtual server::PublicKeyHandlerPtr PublicKeyHandler() const = 0;
  virtual server::ChannelRequestHandlerPtr PuttyRequestHandler() const = 0;
  virtual server::ChannelRequestHandlerPtr ShellRequestHandler() const = 0;
  // The git commands running now, for a stop that has to cut them.
  virtual std::shared_ptr<handler::channel::ProcessGroups> RunningProcessGroups() const = 0;
  // The event loops and workers that serve connections and run the handlers' later steps.
  virtual std::shared_ptr<transport::Engine> Engine() const = 0;
};

// Builds every component for `config`, in dependency order, and starts the engine's threads.
// Fails when one cannot be built, for example for a database driver other than "mysql",
// "postgres" and "sqlite3".
util::Result<std::unique_ptr<TaskoroGitModule>> NewTaskoroGitModule(
    const config::TaskoroGitSSHDConfig& config);

}  // namespace taskoro::sshd::module
