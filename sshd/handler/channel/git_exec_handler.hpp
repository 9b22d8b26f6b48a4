#pragma once
// Serving of an "exec" request for a git command, common to the hosted and the enterprise
// edition: parse and check the command, find the repository, check the membership, write the
// audit line, run git-shell in the repository's directory and end the channel with an exit
// status. The editions decide where repositories lie, the extra environment and how the run
// is admitted. The look-ups run on the calling worker; from the start of the process on,
// nothing holds a thread until the process has ended.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/domain/model/config.hpp"
#include "shared/domain/model/model.hpp"
#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/config/config.hpp"
#include "sshd/handler/channel/command_slots.hpp"
#include "sshd/handler/channel/process.hpp"
#include "sshd/handler/channel/process_groups.hpp"
#include "sshd/server/handler.hpp"

namespace taskoro::sshd::handler::channel {

inline constexpr std::string_view MsgNotAllowedCommand = "ERROR: Not allowed command.";
inline constexpr std::string_view MsgRepositoryNotFound = "ERROR: Repository not found.";
inline constexpr std::string_view MsgNoPermission = "ERROR: No permission to access repository.";
inline constexpr std::string_view MsgTooManyOperations =
    "ERROR: Too many concurrent git operations on this repository. Try again later.";
inline constexpr std::string_view MsgTooManyCommands =
    "ERROR: Too many concurrent git operations. Try again later.";

// How long a refused command's channel stays open after its exit status, for the client's
// input already on its way: the client still reads the message, and its data meets no closed
// channel.
inline constexpr std::chrono::seconds kRefusalLinger{1};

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
             const transport::SessionPermissions& perms, server::Served done) final;

 protected:
  // A place of a running command, given back when its last copy goes; may be empty.
  using Slot = std::shared_ptr<void>;
  // Gets the slot of an admitted run, or nullopt when it was not admitted in time.
  using Admitted = std::function<void(std::optional<Slot>)>;

  GitExecHandler(std::shared_ptr<const model::GitConfig> gitCfg,
                 std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<model::GitRepositoryRepository> gitRepositoryQuery,
                 std::shared_ptr<model::ProjectUserRepository> projectUserQuery,
                 std::shared_ptr<ProcessGroups> processGroups,
                 std::shared_ptr<CommandSlots> commandSlots);

  // Directory names between the root of the repository tree and the project directories.
  virtual std::vector<std::string> spaceDirs(const std::string& spaceKey) const = 0;
  // Environment entries that follow "TASKORO_USERNAME" and "TASKORO_REPOS_PATH".
  virtual std::vector<std::string> extraEnv(const std::string& spaceKey) const = 0;
  // Calls `admitted` once the edition admits the run, at once or later, on any thread.
  virtual void admit(const GitTarget& target, Admitted admitted) = 0;

 private:
  struct Serving;
  struct Prepared {
    GitTarget target;
    ProcessSpec cmd;
  };

  // The checks, the look-ups and the audit line; nullopt, the refusal recorded, when the
  // command is not to run.
  std::optional<Prepared> prepare(Serving& s, const transport::SessionPermissions& perms) const;
  void run(const std::shared_ptr<Serving>& s, const ProcessSpec& cmd, std::vector<Slot> slots);
  // The reply when none went out, the message and the exit status, the close, the record.
  void end(const std::shared_ptr<Serving>& s) const;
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
  std::shared_ptr<CommandSlots> commandSlots_;
};

// The most git commands the daemon runs at once, from the configuration (0: no bound).
std::size_t commandBound(const config::ApplicationConfig& app);

// The command line for git-shell: the command word and the repository path as one quoted word.
std::string gitShellCommandLine(std::string_view cmdName, std::string_view absRepoPath);

}  // namespace taskoro::sshd::handler::channel
