#include "sshd/middleware/logging_channel_request.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "sshd/handler/permissions.hpp"
#include "sshd/support/defer.hpp"
#include "sshd/support/logging_channel.hpp"

namespace taskoro::sshd::middleware {

server::ChannelRequestHandlerPtr LoggingChannelRequest::Handler(
    server::ChannelRequestHandlerPtr next) const {
  return std::make_shared<server::ChannelRequestHandlerFunc>(
      [logger = logger_, next = std::move(next)](const std::shared_ptr<transport::SshChannel>& ch,
                                                 const std::shared_ptr<transport::SshRequest>& req,
                                                 const transport::SessionPermissions& perms) {
        const auto startTime = std::chrono::steady_clock::now();
        const auto lch = support::NewLoggingChannel(ch);
        support::Defer logLine([&] {
          using namespace handler;
          logger->Infow("ChannelRequest", "remote_addr", perms.Get(PermissionsKeyRemoteAddr),
                        "session_id", perms.Get(PermissionsKeySessionID), "type", req->Type(),
                        "space_key", perms.Get(PermissionsKeySpaceKey), "user_id",
                        perms.Get(PermissionsKeyUserID), "elapsed_time",
                        std::chrono::steady_clock::now() - startTime, "cmd",
                        fmt::format("{}", fmt::join(lch->CmdArgs, " ")), "size", lch->Size, "pid",
                        lch->Pid, "clean_process_log", lch->CleanProcessLog, "exit_code",
                        lch->ExitCode, "exit_message", lch->ExitMessage, "error", lch->Error());
        });
        next->Serve(lch, req, perms);
      });
}

server::ChannelRequestMiddleware NewLoggingChannelRequest(std::shared_ptr<logger::Logger> logger) {
  return [middleware = LoggingChannelRequest(std::move(logger))](
             server::ChannelRequestHandlerPtr next) { return middleware.Handler(std::move(next)); };
}

}  // namespace taskoro::sshd::middleware
