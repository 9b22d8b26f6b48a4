#include "sshd/middleware/logging_channel_request.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "shared/util/defer.hpp"
#include "sshd/handler/channel/git_exec_handler.hpp"
#include "sshd/handler/permissions.hpp"

namespace taskoro::sshd::middleware {
namespace {

constexpr std::string_view kExec = "exec";

metrics::GitCommandRun gitCommandRun(const support::LoggingChannel& lch,
                                     std::chrono::nanoseconds took) {
  return {
      .command = metrics::GitCommandOf(lch.CmdArgs.empty() ? "" : lch.CmdArgs.front()),
      .outcome = gitOutcomeOf(lch),
      .took = took,
      .sentBytes = static_cast<std::uint64_t>(lch.Size),
      .receivedBytes = static_cast<std::uint64_t>(lch.Received),
  };
}

}  // namespace

metrics::GitOutcome gitOutcomeOf(const support::LoggingChannel& lch) {
  using metrics::GitOutcome;
  // Refusals carry their message to the client; a command that never started has no pid.
  if (!lch.ExitMessage.empty()) {
    return lch.ExitMessage == handler::channel::MsgTooManyOperations ? GitOutcome::LimiterTimeout
                                                                     : GitOutcome::Refused;
  }
  if (lch.Err) return lch.Pid != 0 ? GitOutcome::Cut : GitOutcome::GitFailed;
  return lch.ExitCode == 0 ? GitOutcome::Ok : GitOutcome::GitFailed;
}

server::ChannelRequestHandlerPtr LoggingChannelRequest::Handler(
    server::ChannelRequestHandlerPtr next) const {
  return std::make_shared<server::ChannelRequestHandlerFunc>(
      [logger = logger_, gitCommands = gitCommands_, next = std::move(next)](
          const std::shared_ptr<transport::SshChannel>& ch,
          const std::shared_ptr<transport::SshRequest>& req,
          const transport::SessionPermissions& perms) {
        const auto startTime = std::chrono::steady_clock::now();
        const auto lch = support::NewLoggingChannel(ch);
        util::Defer logLine([&] {
          using namespace handler;
          const auto took = std::chrono::steady_clock::now() - startTime;
          if (req->Type() == kExec) gitCommands->Finished(gitCommandRun(*lch, took));
          logger->Infow("ChannelRequest", "remote_addr", perms.Get(PermissionsKeyRemoteAddr),
                        "session_id", perms.Get(PermissionsKeySessionID), "type", req->Type(),
                        "space_key", perms.Get(PermissionsKeySpaceKey), "user_id",
                        perms.Get(PermissionsKeyUserID), "elapsed_time", took, "cmd",
                        fmt::format("{}", fmt::join(lch->CmdArgs, " ")), "size", lch->Size, "pid",
                        lch->Pid, "clean_process_log", lch->CleanProcessLog, "exit_code",
                        lch->ExitCode, "exit_message", lch->ExitMessage, "error", lch->Error());
        });
        next->Serve(lch, req, perms);
      });
}

server::ChannelRequestMiddleware NewLoggingChannelRequest(
    std::shared_ptr<logger::Logger> logger, std::shared_ptr<metrics::GitMetrics> gitCommands) {
  return [middleware = LoggingChannelRequest(std::move(logger), std::move(gitCommands))](
             server::ChannelRequestHandlerPtr next) { return middleware.Handler(std::move(next)); };
}

}  // namespace taskoro::sshd::middleware
