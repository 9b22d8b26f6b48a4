#include "sshd/handler/channel/git_exec_handler.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "sshd/handler/channel/channel.hpp"
#include "sshd/handler/channel/git_command.hpp"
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

void refuse(server::RequestRecord& record, std::string_view msg,
            server::RequestOutcome outcome = server::RequestOutcome::Refused) {
  record.ExitCode = 1;
  record.ExitMessage = msg;
  record.Outcome = outcome;
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.string();
}

}  // namespace

std::size_t commandBound(const config::ApplicationConfig& app) {
  return static_cast<std::size_t>(std::max<std::int64_t>(app.MaxGitCommands, 0));
}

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

// One request from its start to its end, shared by the steps that serve it.
struct GitExecHandler::Serving {
  Serving(std::shared_ptr<transport::SshChannel> channel,
          std::shared_ptr<transport::SshRequest> request, server::Served served)
      : ch(std::move(channel)), req(std::move(request)), once(*req), done(std::move(served)) {}

  std::shared_ptr<transport::SshChannel> ch;
  std::shared_ptr<transport::SshRequest> req;
  ReplyOnce once;
  server::Served done;
  server::RequestRecord record;
};

GitExecHandler::GitExecHandler(std::shared_ptr<const model::GitConfig> gitCfg,
                               std::shared_ptr<logger::Logger> logger,
                               std::shared_ptr<model::GitRepositoryRepository> gitRepositoryQuery,
                               std::shared_ptr<model::ProjectUserRepository> projectUserQuery,
                               std::shared_ptr<ProcessGroups> processGroups,
                               std::shared_ptr<CommandSlots> commandSlots)
    : gitCfg_(std::move(gitCfg)),
      rootDir_(absolutePath(gitCfg_->RootDirPath)),
      logger_(std::move(logger)),
      gitRepositoryQuery_(std::move(gitRepositoryQuery)),
      projectUserQuery_(std::move(projectUserQuery)),
      processGroups_(std::move(processGroups)),
      commandSlots_(std::move(commandSlots)) {}

void GitExecHandler::Serve(const std::shared_ptr<transport::SshChannel>& ch,
                           const std::shared_ptr<transport::SshRequest>& req,
                           const transport::SessionPermissions& perms, server::Served done) {
  auto s = std::make_shared<Serving>(ch, req, std::move(done));
  auto prepared = prepare(*s, perms);
  if (!prepared) return end(s);
  auto place = commandSlots_->Take();
  if (!place) {
    refuse(s->record, MsgTooManyCommands, server::RequestOutcome::TooManyCommands);
    return end(s);
  }
  // Either at once, on this worker, or once a slot frees, on another.
  admit(prepared->target, [this, s, cmd = std::move(prepared->cmd),
                           place = std::move(place)](std::optional<Slot> slot) mutable {
    if (!slot) {
      refuse(s->record, MsgTooManyOperations, server::RequestOutcome::LimiterTimeout);
      return end(s);
    }
    run(s, cmd, {std::move(place), std::move(*slot)});
  });
}

std::optional<GitExecHandler::Prepared> GitExecHandler::prepare(
    Serving& s, const transport::SessionPermissions& perms) const {
  auto& record = s.record;
  const std::string sessionID = perms.Get(PermissionsKeySessionID);
  const std::string remoteAddr = perms.Get(PermissionsKeyRemoteAddr);
  const std::string spaceKey = perms.Get(PermissionsKeySpaceKey);
  const std::string userID = perms.Get(PermissionsKeyUserID);
  const model::SpaceId spaceID = parseSpaceID(perms.Get(PermissionsKeySpaceID));

  // Recorded before any check, so that the request log shows what was asked for.
  record.CmdArgs = toGitCmdArgs(s.req->Payload());
  const auto [cmdName, path] = extractGitCmdArgs(record.CmdArgs);
  if (cmdName.empty() || path.empty()) {
    refuse(record, MsgNotAllowedCommand);
    return std::nullopt;
  }
  const auto [projectKey, repoName] = extractGitCmdPath(path);
  if (projectKey.empty() || repoName.empty()) {
    refuse(record, MsgRepositoryNotFound);
    return std::nullopt;
  }
  const auto gitRepo = findGitRepository(spaceID, projectKey, repoName);
  if (!gitRepo) {
    refuse(record, MsgRepositoryNotFound);
    return std::nullopt;
  }
  if (!existsProjectUser(spaceID, gitRepo->ProjectID, userID)) {
    refuse(record, MsgNoPermission);
    return std::nullopt;
  }

  // The space key is whatever the client logged in with; a name that is not one plain path
  // element could lead outside the repository tree.
  auto names = spaceDirs(spaceKey);
  names.insert(names.end(), {projectKey, repoName + ".git"});
  const auto absRepoPath = repositoryPath(rootDir_, names);
  if (!absRepoPath) {
    refuse(record, MsgRepositoryNotFound);
    return std::nullopt;
  }

  const std::string cmdLine = gitShellCommandLine(cmdName, *absRepoPath);
  logger_->Infow("AUDITLOG", "session_id", sessionID, "space_key", spaceKey, "user_id", userID,
                 "remote_addr", remoteAddr, "cmd", cmdLine);

  auto env = processEnviron();
  // What the client set and the server accepted (GIT_PROTOCOL); the daemon's own entries follow
  // and win.
  for (const auto& [name, value] : s.req->Env()) env.push_back(name + "=" + value);
  env.push_back("TASKORO_USERNAME=" + userID);
  env.push_back("TASKORO_REPOS_PATH=" + *absRepoPath);
  for (auto& entry : extraEnv(spaceKey)) env.push_back(std::move(entry));
  return Prepared{
      .target = {sessionID, spaceKey, projectKey, repoName, cmdName},
      .cmd =
          {
              .Program = "git-shell",
              .Args = {"git-shell", "-c", cmdLine},
              .Dir = *absRepoPath,
              .Env = mergeEnv(env),
              .NewProcessGroup = true,
          },
  };
}

void GitExecHandler::run(const std::shared_ptr<Serving>& s, const ProcessSpec& cmd,
                         std::vector<Slot> slots) {
  auto started = startProcess(
      s->ch, s->once, cmd, *processGroups_, s->record.Pid,
      [this, s, slots = std::move(slots)](util::Result<int> status) mutable {
        slots.clear();  // the places are free as soon as the process is gone
        if (status) {
          s->record.ExitCode = static_cast<std::uint8_t>(*status);
          s->record.Outcome =
              *status == 0 ? server::RequestOutcome::Ok : server::RequestOutcome::Failed;
        } else {
          s->record.Err = status.error();
          s->record.ExitCode = 1;
          s->record.Outcome = server::RequestOutcome::Cut;
        }
        end(s);
      });
  if (!started) {
    s->record.Err = started.error();
    s->record.ExitCode = 1;
    s->record.Outcome = server::RequestOutcome::Failed;
    end(s);
  }
}

void GitExecHandler::end(const std::shared_ptr<Serving>& s) const {
  // The request is acknowledged when its process starts. Every other way out (a refusal, a
  // failed start, the limiter giving up) acknowledges it here, before the message line, as
  // sshd does before git-shell prints its error: clients that wait for the reply would hang
  // otherwise, or drop the message.
  (void)s->once.Reply(true, "");
  auto& record = s->record;
  if (auto sent = sendExitRequest(*s->ch, record.ExitCode, record.ExitMessage); !sent) {
    logger_->Infof("Failed sendExitRequest {}", sent.error().what());
  }
  if (record.ExitMessage.empty()) {
    (void)s->ch->Close();
  } else {
    s->ch->CloseAfterInput(kRefusalLinger);
  }
  s->done(std::move(record));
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
