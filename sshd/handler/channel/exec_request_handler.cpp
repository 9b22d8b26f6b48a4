/*
 * Fills GitExecHandler's hooks for the hosted edition. The space key becomes the single space
 * directory, spaces listed in BetaSpaces get one extra environment entry, and admission goes
 * through the AccessLimiter only when the limiter config is enabled. The command bound given to
 * the base class comes from commandBound over the application config.
 */
#include "sshd/handler/channel/exec_request_handler.hpp"

#include <algorithm>

namespace taskoro::sshd::handler::channel {

// appCfg is dereferenced while the base class is built, so it must not be null.
ExecRequestHandler::ExecRequestHandler(
    std::shared_ptr<const config::ApplicationConfig> appCfg,
    std::shared_ptr<const model::GitConfig> gitCfg,
    std::shared_ptr<const model::ConnLimiterConfig> limiterCfg,
    std::shared_ptr<logger::Logger> logger,
    std::shared_ptr<model::GitRepositoryRepository> gitRepositoryQuery,
    std::shared_ptr<model::ProjectUserRepository> projectUserQuery,
    std::shared_ptr<AccessLimiter> limiter, std::shared_ptr<ProcessGroups> processGroups)
    : GitExecHandler(std::move(gitCfg), std::move(logger), std::move(gitRepositoryQuery),
                     std::move(projectUserQuery), std::move(processGroups),
                     std::make_shared<CommandSlots>(commandBound(*appCfg))),
      appCfg_(std::move(appCfg)),
      limiterCfg_(std::move(limiterCfg)),
      limiter_(std::move(limiter)) {}

std::vector<std::string> ExecRequestHandler::spaceDirs(const std::string& spaceKey) const {
  return {spaceKey};
}

std::vector<std::string> ExecRequestHandler::extraEnv(const std::string& spaceKey) const {
  if (!isBeta(spaceKey)) return {};
  // Beta spaces get USE_OLD_GIT_HOOK=0; every other space gets no extra entry.
  return {fmt::format("USE_OLD_GIT_HOOK={}", 0)};
}

void ExecRequestHandler::admit(const GitTarget& t, Admitted admitted) {
  // When the limiter is off, every command is admitted at once with an empty slot. Otherwise Enter
  // may call admitted later, or call it with nullopt when the block deadline passes first.
  if (!limiterCfg_->Enabled) return admitted(Slot());
  limiter_->Enter(t.sessionID, t.spaceKey, t.projectKey, t.repoName, t.cmdName,
                  std::move(admitted));
}

bool ExecRequestHandler::isBeta(const std::string& key) const {
  // Looks for an exact, case-sensitive match by a linear scan of BetaSpaces.
  return std::ranges::find(appCfg_->BetaSpaces, key) != appCfg_->BetaSpaces.end();
}

server::ChannelRequestHandlerPtr NewExecRequestHandler(
    std::shared_ptr<const config::ApplicationConfig> appCfg,
    std::shared_ptr<const model::GitConfig> gitCfg,
    std::shared_ptr<const model::ConnLimiterConfig> limiterCfg,
    std::shared_ptr<logger::Logger> logger,
    std::shared_ptr<model::GitRepositoryRepository> gitRepositoryQuery,
    std::shared_ptr<model::ProjectUserRepository> projectUserQuery,
    std::shared_ptr<AccessLimiter> limiter, std::shared_ptr<ProcessGroups> processGroups) {
  return std::make_shared<ExecRequestHandler>(
      std::move(appCfg), std::move(gitCfg), std::move(limiterCfg), std::move(logger),
      std::move(gitRepositoryQuery), std::move(projectUserQuery), std::move(limiter),
      std::move(processGroups));
}

}  // namespace taskoro::sshd::handler::channel
