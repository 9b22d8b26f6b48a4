#include "sshd/handler/channel/shell_request_handler.hpp"

#include <fmt/format.h>

#include "sshd/handler/channel/channel.hpp"
#include "sshd/handler/permissions.hpp"
#include "sshd/support/logging_channel.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

class ShellRequestHandler final : public server::ChannelRequestHandler {
 public:
  explicit ShellRequestHandler(std::shared_ptr<logger::Logger> logger)
      : logger_(std::move(logger)) {}

  void Serve(const std::shared_ptr<transport::SshChannel>& ch,
             const std::shared_ptr<transport::SshRequest>& req,
             const transport::SessionPermissions& perms) override {
    const auto lch = std::dynamic_pointer_cast<support::LoggingChannel>(ch);
    if (!lch) {
      // Installed without the logging middleware: nothing to record on, so refuse and end.
      (void)req->Reply(false, "");
      (void)ch->Close();
      return;
    }
    const std::string greeting = fmt::format(ShellGreeting, perms.Get(PermissionsKeyUserID));
    lch->ExitCode = 1;
    lch->ExitMessage = greeting;
    // The reply comes first: clients that wait for it show the greeting only after it. Its error
    // wins over that of the exit status.
    const auto replied = req->Reply(true, "");
    if (auto sent = sendExitRequest(*lch, 1, greeting); !sent) lch->Err = sent.error();
    if (!replied) lch->Err = replied.error();
    (void)lch->Close();
  }

 private:
  std::shared_ptr<logger::Logger> logger_;  // unused: the logging middleware writes the line
};

}  // namespace

server::ChannelRequestHandlerPtr NewShellRequestHandler(std::shared_ptr<logger::Logger> logger) {
  return std::make_shared<ShellRequestHandler>(std::move(logger));
}

}  // namespace taskoro::sshd::handler::channel
