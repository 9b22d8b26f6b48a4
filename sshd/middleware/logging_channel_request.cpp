/*
 * Wraps a channel-request handler so each request is served through a LoggingChannel and timed
 * from entry. When the wrapped handler reports, exec requests are counted as git commands with
 * their byte counts. Every request then writes one log line before the record is passed on to the
 * caller's done. NewLoggingChannelRequest turns the middleware into a function from the next
 * handler to the wrapping one, and gitOutcomeOf maps request outcomes onto metric outcomes.
 */
#include "sshd/middleware/logging_channel_request.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "sshd/handler/permissions.hpp"

namespace taskoro::sshd::middleware {
namespace {

constexpr std::string_view kExec = "exec";

// The first argument names the git command, and an empty argument list is classified as an empty
// command. Byte counts are loaded from the LoggingChannel's atomics when the request completes.
metrics::GitCommandRun gitCommandRun(const server::RequestRecord& record,
                                     const support::LoggingChannel& lch,
                                     std::chrono::nanoseconds took) {
  return {
      .command = metrics::GitCommandOf(record.CmdArgs.empty() ? "" : record.CmdArgs.front()),
      .outcome = gitOutcomeOf(record.Outcome),
      .took = took,
      .sentBytes = static_cast<std::uint64_t>(lch.Size.load()),
      .receivedBytes = static_cast<std::uint64_t>(lch.Received.load()),
  };
}

// `next` served with a LoggingChannel in place of the channel; the line is written once it has
// served the request to its end.
class LoggingHandler final : public server::ChannelRequestHandler {
 public:
  LoggingHandler(std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<metrics::GitMetrics> gitCommands,
                 server::ChannelRequestHandlerPtr next)
      : logger_(std::move(logger)), gitCommands_(std::move(gitCommands)), next_(std::move(next)) {}

  void Serve(const std::shared_ptr<transport::SshChannel>& ch,
             const std::shared_ptr<transport::SshRequest>& req,
             const transport::SessionPermissions& perms, server::Served done) override {
    // Taken before next runs, so the elapsed time covers everything next does until it reports.
    const auto startTime = std::chrono::steady_clock::now();
    auto lch = support::NewLoggingChannel(ch);
    // The callback holds shared copies of lch and req so their counts and type stay readable
    // whenever it runs. perms is captured by reference, so the permissions passed in must still be
    // alive when the callback runs.
    next_->Serve(lch, req, perms,
                 [logger = logger_, gitCommands = gitCommands_, lch, req, &perms, startTime,
                  done = std::move(done)](server::RequestRecord record) {
                   using namespace handler;
                   const auto took = std::chrono::steady_clock::now() - startTime;
                   // Only exec requests count as git commands; other request types are only
                   // logged.
                   if (req->Type() == kExec) {
                     gitCommands->Finished(gitCommandRun(record, *lch, took));
                   }
                   logger->Infow(
                       "ChannelRequest", "remote_addr", perms.Get(PermissionsKeyRemoteAddr),
                       "session_id", perms.Get(PermissionsKeySessionID), "type", req->Type(),
                       "space_key", perms.Get(PermissionsKeySpaceKey), "user_id",
                       perms.Get(PermissionsKeyUserID), "elapsed_time", took, "cmd",
                       fmt::format("{}", fmt::join(record.CmdArgs, " ")), "size",
                       lch->Size.load(), "pid", record.Pid, "clean_process_log",
                       record.CleanProcessLog, "exit_code", record.ExitCode, "exit_message",
                       record.ExitMessage, "error", record.Error());
                   // The record moves on to the caller only after the metrics and the log line
                   // have read it.
                   done(std::move(record));
                 });
  }

 private:
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<metrics::GitMetrics> gitCommands_;
  server::ChannelRequestHandlerPtr next_;
};

}  // namespace

metrics::GitOutcome gitOutcomeOf(server::RequestOutcome outcome) {
  using metrics::GitOutcome;
  switch (outcome) {
    case server::RequestOutcome::Ok:
      return GitOutcome::Ok;
    case server::RequestOutcome::Failed:
      return GitOutcome::GitFailed;
    case server::RequestOutcome::Refused:
      return GitOutcome::Refused;
    case server::RequestOutcome::LimiterTimeout:
      return GitOutcome::LimiterTimeout;
    case server::RequestOutcome::TooManyCommands:
      return GitOutcome::TooManyCommands;
    case server::RequestOutcome::Cut:
      return GitOutcome::Cut;
  }
  // Reached only for a value outside the listed enumerators, which then counts as a git failure.
  return GitOutcome::GitFailed;
}

server::ChannelRequestHandlerPtr LoggingChannelRequest::Handler(
    server::ChannelRequestHandlerPtr next) const {
  // Each call makes a new handler that shares the same logger and metrics.
  return std::make_shared<LoggingHandler>(logger_, gitCommands_, std::move(next));
}

server::ChannelRequestMiddleware NewLoggingChannelRequest(
    std::shared_ptr<logger::Logger> logger, std::shared_ptr<metrics::GitMetrics> gitCommands) {
  // The middleware is copied into the lambda, so the returned function keeps the logger and
  // metrics alive.
  return [middleware = LoggingChannelRequest(std::move(logger), std::move(gitCommands))](
             server::ChannelRequestHandlerPtr next) { return middleware.Handler(std::move(next)); };
}

}  // namespace taskoro::sshd::middleware
