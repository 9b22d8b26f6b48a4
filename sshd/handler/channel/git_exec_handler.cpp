#include "sshd/handler/channel/git_exec_handler.hpp"

#include <charconv>
#include <filesystem>

#include "sshd/handler/channel/channel.hpp"
#include "sshd/handler/channel/git_command.hpp"
#include "sshd/handler/channel/process.hpp"
#include "sshd/handler/channel/reply_once.hpp"
#include "sshd/handler/channel/repository_path.hpp"
#include "sshd/handler/channel/runner.hpp"
#include "sshd/handler/permissions.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

// A space id that does not parse as a decimal integer reads as 0.
model::SpaceId parseSpaceID(std::string_view text) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return model::SpaceId(0);
  return model::SpaceId(id);
}

void refuse(support::LoggingChannel& lch, std::string_view msg) {
  lch.ExitCode = 1;
  lch.ExitMessage = msg;
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.string();
}

}  // namespace

std::string gitShellCommandLine(std::string_view cmdName, std::string_view absRepoPath) {
  // git-shell takes the path as one single-quoted word; a quote inside it is written '\'' so
  // that no path can end the word early.
  std::string quoted;
  for (const char c : absRepoPath) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return fmt::format("{} '{}'", cmdName, quoted);
}

GitExecHandler::GitExecHandler(std::shared_ptr<const model::GitConfig> gitCfg,
                               std::shared_ptr<logger::Logger> logger,
                               std::shared_ptr<model::GitRepositoryRepository> gitRepositoryQuery,
                               std::shared_ptr<model::ProjectUserRepository> projectUserQuery,
                               std::shared_ptr<ProcessGroups> processGroups)
    : gitCfg_(std::move(gitCfg)),
      rootDir_(absolutePath(gitCfg_->RootDirPath)),
      logger_(std::move(logger)),
      gitRepositoryQuery_(std::move(gitRepositoryQuery)),
      projectUserQuery_(std::move(projectUserQuery)),
      processGroups_(std::move(processGroups)) {}

void GitExecHandler::Serve(const std::shared_ptr<transport::SshChannel>& ch,
                           const std::shared_ptr<transport::SshRequest>& req,
                           const transport::SessionPermissions& perms) {
  // The logging middleware always hands over its wrapper; without it nothing gets logged, but
  // the request is still served.
  auto lch = std::dynamic_pointer_cast<support::LoggingChannel>(ch);
  if (!lch) lch = support::NewLoggingChannel(ch);

  ReplyOnce once(*req);
  handle(lch, once, perms);
  // The request is acknowledged when its process starts. Every other way out (a refusal, a
  // failed start, the limiter giving up) acknowledges it here, before the message line, as
  // sshd does before git-shell prints its error: clients that wait for the reply would hang
  // otherwise, or drop the message.
  (void)once.Reply(true, "");

  if (auto sent = sendExitRequest(*lch, lch->ExitCode, lch->ExitMessage); !sent) {
    logger_->Infof("Failed sendExitRequest {}", sent.error().what());
  }
  (void)lch->Close();
}

void GitExecHandler::handle(const std::shared_ptr<support::LoggingChannel>& lch,
                            transport::SshRequest& req,
                            const transport::SessionPermissions& perms) {
  const std::string sessionID = perms.Get(PermissionsKeySessionID);
  const std::string remoteAddr = perms.Get(PermissionsKeyRemoteAddr);
  const std::string spaceKey = perms.Get(PermissionsKeySpaceKey);
  const std::string userID = perms.Get(PermissionsKeyUserID);
  const model::SpaceId spaceID = parseSpaceID(perms.Get(PermissionsKeySpaceID));

  // Recorded before any check, so that the request log shows what was asked for.
  lch->CmdArgs = toGitCmdArgs(req.Payload());
  const auto [cmdName, path] = extractGitCmdArgs(lch->CmdArgs);
  if (cmdName.empty() || path.empty()) return refuse(*lch, MsgNotAllowedCommand);
  const auto [projectKey, repoName] = extractGitCmdPath(path);
  if (projectKey.empty() || repoName.empty()) return refuse(*lch, MsgRepositoryNotFound);
  const auto gitRepo = findGitRepository(spaceID, projectKey, repoName);
  if (!gitRepo) return refuse(*lch, MsgRepositoryNotFound);
  if (!existsProjectUser(spaceID, gitRepo->ProjectID, userID)) {
    return refuse(*lch, MsgNoPermission);
  }

  // The space key is whatever the client logged in with; a name that is not one plain path
  // element could lead outside the repository tree.
  auto names = spaceDirs(spaceKey);
  names.insert(names.end(), {projectKey, repoName + ".git"});
  const auto absRepoPath = repositoryPath(rootDir_, names);
  if (!absRepoPath) return refuse(*lch, MsgRepositoryNotFound);

  const std::string cmdLine = gitShellCommandLine(cmdName, *absRepoPath);
  logger_->Infow("AUDITLOG", "session_id", sessionID, "space_key", spaceKey, "user_id", userID,
                 "remote_addr", remoteAddr, "cmd", cmdLine);

  auto env = processEnviron();
  // What the client set and the server accepted (GIT_PROTOCOL); the daemon's own entries follow
  // and win.
  for (const auto& [name, value] : req.Env()) env.push_back(name + "=" + value);
  env.push_back("TASKORO_USERNAME=" + userID);
  env.push_back("TASKORO_REPOS_PATH=" + *absRepoPath);
  for (auto& entry : extraEnv(spaceKey)) env.push_back(std::move(entry));
  const ProcessSpec cmd{
      .Program = "git-shell",
      .Args = {"git-shell", "-c", cmdLine},
      .Dir = *absRepoPath,
      .Env = mergeEnv(env),
      .NewProcessGroup = true,
  };

  int exitStatus = 0;
  const auto ran = admit({sessionID, spaceKey, projectKey, repoName, cmdName}, [&] {
    auto status = startAndWait(lch, req, cmd, *processGroups_);
    if (!status) return util::Result<void>(std::unexpected(status.error()));
    exitStatus = *status;
    return util::Result<void>();
  });
  if (!ran) return refuse(*lch, MsgTooManyOperations);
  if (!*ran) {
    lch->Err = ran->error();
    lch->ExitCode = 1;
    return;
  }
  lch->ExitCode = static_cast<std::uint8_t>(exitStatus);
}

std::optional<model::GitRepository> GitExecHandler::findGitRepository(
    model::SpaceId spaceID, const std::string& projectKey, const std::string& repoName) const {
  // A failed look-up counts as no repository; the client is told no more than that.
  auto found = gitRepositoryQuery_->FindByProjectKeyAndRepoName(spaceID, projectKey, repoName);
  if (!found) return std::nullopt;
  return *found;
}

bool GitExecHandler::existsProjectUser(model::SpaceId spaceID, model::ProjectID projectID,
                                       const std::string& userID) const {
  auto found = projectUserQuery_->FindByProjectIDAndUserID(spaceID, projectID, userID);
  return found && found->has_value();
}

}  // namespace taskoro::sshd::handler::channel
