/*
 * Builds the enterprise variant of the git exec handler by giving GitExecHandler's three hooks
 * neutral answers: no space directories, no extra environment and admission at once. The
 * daemon-wide command bound still comes from commandBound over the application config.
 */
#include "sshd/handler/channel/enterprise_exec_request_handler.hpp"

namespace taskoro::sshd::handler::channel {

// appCfg is dereferenced while the base class is built, so it must not be null.
EnterpriseExecRequestHandler::EnterpriseExecRequestHandler(
    std::shared_ptr<const config::ApplicationConfig> appCfg,
    std::shared_ptr<const model::GitConfig> gitCfg, std::shared_ptr<logger::Logger> logger,
    std::shared_ptr<model::GitRepositoryRepository> gitRepositoryQuery,
    std::shared_ptr<model::ProjectUserRepository> projectUserQuery,
    std::shared_ptr<ProcessGroups> processGroups)
    : GitExecHandler(std::move(gitCfg), std::move(logger), std::move(gitRepositoryQuery),
                     std::move(projectUserQuery), std::move(processGroups),
                     std::make_shared<CommandSlots>(commandBound(*appCfg))),
      appCfg_(std::move(appCfg)) {}

// No directory is returned, whatever the space key is.
std::vector<std::string> EnterpriseExecRequestHandler::spaceDirs(const std::string&) const {
  return {};
}

std::vector<std::string> EnterpriseExecRequestHandler::extraEnv(const std::string&) const {
  return {};
}

// Calls admitted synchronously with an empty Slot, so nothing is waited for and nothing is given
// back later.
void EnterpriseExecRequestHandler::admit(const GitTarget&, Admitted admitted) {
  admitted(Slot());
}

server::ChannelRequestHandlerPtr NewEnterpriseExecRequestHandler(
    std::shared_ptr<const config::ApplicationConfig> appCfg,
    std::shared_ptr<const model::GitConfig> gitCfg, std::shared_ptr<logger::Logger> logger,
    std::shared_ptr<model::GitRepositoryRepository> gitRepositoryQuery,
    std::shared_ptr<model::ProjectUserRepository> projectUserQuery,
    std::shared_ptr<ProcessGroups> processGroups) {
  return std::make_shared<EnterpriseExecRequestHandler>(
      std::move(appCfg), std::move(gitCfg), std::move(logger), std::move(gitRepositoryQuery),
      std::move(projectUserQuery), std::move(processGroups));
}

}  // namespace taskoro::sshd::handler::channel
