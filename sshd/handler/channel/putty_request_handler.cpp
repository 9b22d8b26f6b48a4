#include "sshd/handler/channel/putty_request_handler.hpp"

#include "sshd/support/logging_channel.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

class PuttyRequestHandler final : public server::ChannelRequestHandler {
 public:
  explicit PuttyRequestHandler(std::shared_ptr<logger::Logger> logger)
      : logger_(std::move(logger)) {}

  void Serve(const std::shared_ptr<transport::SshChannel>& ch,
             const std::shared_ptr<transport::SshRequest>& req,
             const transport::SessionPermissions&) override {
    auto replied = req->Reply(false, "");
    // Without the logging middleware there is nowhere to record a failed reply.
    if (const auto lch = std::dynamic_pointer_cast<support::LoggingChannel>(ch); lch && !replied) {
      lch->Err = replied.error();
    }
  }

 private:
  std::shared_ptr<logger::Logger> logger_;  // unused: the logging middleware writes the line
};

}  // namespace

server::ChannelRequestHandlerPtr NewPuttyRequestHandler(std::shared_ptr<logger::Logger> logger) {
  return std::make_shared<PuttyRequestHandler>(std::move(logger));
}

}  // namespace taskoro::sshd::handler::channel
