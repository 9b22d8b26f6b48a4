#pragma once
// Serving of an "exec" request for a git command, common to the hosted and the enterprise
// edition: parse and check the command, find the repository, check the membership, write the
// audit line, run git-shell in the repository's directory and end the channel with an exit
// status. The editions decide where repositories lie, the extra environment and how the run
// is admitted.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/model/config.hpp"
#include "shared/domain/model/model.hpp"
#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/handler/channel/process_groups.hpp"
#include "sshd/server/handler.hpp"
#include "sshd/support/logging_channel.hpp"

namespace taskoro::sshd::handler::channel {

inline constexpr std::string_view MsgNotAllowedCommand = "ERROR: Not allowed command.";
inline constexpr std::string_view MsgRepositoryNotFound = "ERROR: Repository not found.";
inline constexpr std::string_view MsgNoPermission = "ERROR: No permission to access repository.";
inline constexpr std::string_view MsgTooManyOperations =
    "ERROR: Too many concurrent git operations on this repository. Try again later.";

// The repository and command of an authorised request.
struct GitTarget {
  std::string sessionID;
  std::string spaceKey;
  std::string projectKey;
  std::string repoName;  // without ".git"
  std::string cmdName;
};

class GitExecHandler : public server::ChannelRequestHandler {
 public:
  void Serve(const std::shared_ptr<transport::SshChannel>& ch,
             const std::shared_ptr<transport::SshRequest>& req,
             const transport::SessionPermissions& perms) final;

 protected:
  using Run = std::function<util::Result<void>()>;

  GitExecHandler(std::shared_ptr<const model::GitConfig> gitCfg,
                 std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<model::GitRepositoryRepository> gitRepositoryQuery,
                 std::shared_ptr<model::ProjectUserRepository> projectUserQuery,
                 std::shared_ptr<ProcessGroups> processGroups);

  // Directory names between the root of the repository tree and the project directories.
  virtual std::vector<std::string> spaceDirs(const std::string& spaceKey) const = 0;
  // Environment entries that follow "TASKORO_USERNAME" and "TASKORO_REPOS_PATH".
  virtual std::vector<std::string> extraEnv(const std::string& spaceKey) const = 0;
  // Runs `run`, or gives up (nullopt) when the edition does not admit it in time.
  virtual std::optional<util::Result<void>> admit(const GitTarget& target, const Run& run) = 0;

 private:
  // Everything up to the exit status, recorded in `lch`.
  void handle(const std::shared_ptr<support::LoggingChannel>& lch, transport::SshRequest& req,
              const transport::SessionPermissions& perms);
  std::optional<model::GitRepository> findGitRepository(model::SpaceId spaceID,
                                                        const std::string& projectKey,
                                                        const std::string& repoName) const;
  bool existsProjectUser(model::SpaceId spaceID, model::ProjectID projectID,
                         const std::string& userID) const;

  std::shared_ptr<const model::GitConfig> gitCfg_;
  // The repository tree's root as an absolute path: git-shell runs inside the repository and is
  // told the repository's path too, so a path relative to the daemon would point elsewhere.
  std::string rootDir_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<model::GitRepositoryRepository> gitRepositoryQuery_;
  std::shared_ptr<model::ProjectUserRepository> projectUserQuery_;
  std::shared_ptr<ProcessGroups> processGroups_;
};

// The command line for git-shell: the command word and the repository path as one quoted word.
std::string gitShellCommandLine(std::string_view cmdName, std::string_view absRepoPath);

}  // namespace taskoro::sshd::handler::channel
