#pragma once
// The "exec" handler of the enterprise edition: one space, so repositories lie directly under
// the root by project; no beta hook switch and no access limiter.

#include <memory>

#include "shared/domain/model/config.hpp"
#include "shared/domain/model/model.hpp"
#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/config/config.hpp"
#include "sshd/handler/channel/git_exec_handler.hpp"
#include "sshd/server/handler.hpp"

namespace taskoro::sshd::handler::channel {

class EnterpriseExecRequestHandler final : public GitExecHandler {
 public:
  EnterpriseExecRequestHandler(std::shared_ptr<const config::ApplicationConfig> appCfg,
                               std::shared_ptr<const model::GitConfig> gitCfg,
                               std::shared_ptr<logger::Logger> logger,
                               std::shared_ptr<model::GitRepositoryRepository> gitRepositoryQuery,
                               std::shared_ptr<model::ProjectUserRepository> projectUserQuery,
                               std::shared_ptr<ProcessGroups> processGroups);

 private:
  std::vector<std::string> spaceDirs(const std::string& spaceKey) const override;
  std::vector<std::string> extraEnv(const std::string& spaceKey) const override;
  void admit(const GitTarget& target, Admitted admitted) override;

  // Kept for symmetry with the hosted handler; nothing in it is read while serving.
  std::shared_ptr<const config::ApplicationConfig> appCfg_;
};

server::ChannelRequestHandlerPtr NewEnterpriseExecRequestHandler(
    std::shared_ptr<const config::ApplicationConfig> appCfg,
    std::shared_ptr<const model::GitConfig> gitCfg, std::shared_ptr<logger::Logger> logger,
    std::shared_ptr<model::GitRepositoryRepository> gitRepositoryQuery,
    std::shared_ptr<model::ProjectUserRepository> projectUserQuery,
    std::shared_ptr<ProcessGroups> processGroups);

}  // namespace taskoro::sshd::handler::channel
