#include "sshd/handler/channel/shell_request_handler.hpp"

#include <fmt/format.h>

#include "sshd/handler/channel/channel.hpp"
#include "sshd/handler/permissions.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

class ShellRequestHandler final : public server::ChannelRequestHandler {
 public:
  explicit ShellRequestHandler(std::shared_ptr<logger::Logger> logger)
      : logger_(std::move(logger)) {}

  void Serve(const std::shared_ptr<transport::SshChannel>& ch,
             const std::shared_ptr<transport::SshRequest>& req,
             const transport::SessionPermissions& perms, server::Served done) override {
    const std::string greeting = fmt::format(ShellGreeting, perms.Get(PermissionsKeyUserID));
    server::RequestRecord record{.ExitCode = 1, .ExitMessage = greeting};
    // The reply comes first: clients that wait for it show the greeting only after it. Its error
    // wins over that of the exit status.
    const auto replied = req->Reply(true, "");
    if (auto sent = sendExitRequest(*ch, 1, greeting); !sent) record.Err = sent.error();
    if (!replied) record.Err = replied.error();
    (void)ch->Close();
    done(std::move(record));
  }

 private:
  std::shared_ptr<logger::Logger> logger_;  // unused: the logging middleware writes the line
};

}  // namespace

server::ChannelRequestHandlerPtr NewShellRequestHandler(std::shared_ptr<logger::Logger> logger) {
  return std::make_shared<ShellRequestHandler>(std::move(logger));
}

}  // namespace taskoro::sshd::handler::channel
