/*
 * Declares the hosted exec handler and its factory. The handler overrides three GitExecHandler
 * hooks and keeps the application config, the limiter config and the limiter it consults.
 * NewExecRequestHandler returns it as a generic channel request handler.
 */
#pragma once
// The "exec" handler of the hosted edition: repositories lie under the space key, beta spaces
// get the new hook switch, and runs go through the access limiter when it is enabled.

#include <memory>

#include "shared/domain/model/config.hpp"
#include "shared/domain/model/model.hpp"
#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/config/config.hpp"
#include "sshd/handler/channel/access_limiter.hpp"
#include "sshd/handler/channel/git_exec_handler.hpp"
#include "sshd/server/handler.hpp"

namespace taskoro::sshd::handler::channel {

class ExecRequestHandler final : public GitExecHandler {
 public:
  ExecRequestHandler(std::shared_ptr<const config::ApplicationConfig> appCfg,
                     std::shared_ptr<const model::GitConfig> gitCfg,
                     std::shared_ptr<const model::ConnLimiterConfig> limiterCfg,
                     std::shared_ptr<logger::Logger> logger,
                     std::shared_ptr<model::GitRepositoryRepository> gitRepositoryQuery,
                     std::shared_ptr<model::ProjectUserRepository> projectUserQuery,
                     std::shared_ptr<AccessLimiter> limiter,
                     std::shared_ptr<ProcessGroups> processGroups);

 private:
  // Returns the directories of a space: one entry, named by the key itself.
  std::vector<std::string> spaceDirs(const std::string& spaceKey) const override;
  // Returns the extra environment for commands of the space, which is non-empty only for beta
  // spaces.
  std::vector<std::string> extraEnv(const std::string& spaceKey) const override;
  // Hands admitted a slot, either at once or once the limiter grants one.
  void admit(const GitTarget& target, Admitted admitted) override;
  bool isBeta(const std::string& key) const;

  // Read for the command bound at construction and for BetaSpaces on each extraEnv call.
  std::shared_ptr<const config::ApplicationConfig> appCfg_;
  // Its Enabled switch decides whether limiter_ is consulted at all.
  std::shared_ptr<const model::ConnLimiterConfig> limiterCfg_;
  std::shared_ptr<AccessLimiter> limiter_;
};

server::ChannelRequestHandlerPtr NewExecRequestHandler(
    std::shared_ptr<const config::ApplicationConfig> appCfg,
    std::shared_ptr<const model::GitConfig> gitCfg,
    std::shared_ptr<const model::ConnLimiterConfig> limiterCfg,
    std::shared_ptr<logger::Logger> logger,
    std::shared_ptr<model::GitRepositoryRepository> gitRepositoryQuery,
    std::shared_ptr<model::ProjectUserRepository> projectUserQuery,
    std::shared_ptr<AccessLimiter> limiter, std::shared_ptr<ProcessGroups> processGroups);

}  // namespace taskoro::sshd::handler::channel
