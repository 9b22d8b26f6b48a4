/*
 * Refuses each channel request it serves without touching the channel. It reports to done only
 * whether sending that refusal failed, and the factory hands it out as a shared handler.
 */
#include "sshd/handler/channel/putty_request_handler.hpp"


namespace taskoro::sshd::handler::channel {
namespace {

class PuttyRequestHandler final : public server::ChannelRequestHandler {
 public:
  explicit PuttyRequestHandler(std::shared_ptr<logger::Logger> logger)
      : logger_(std::move(logger)) {}

  void Serve(const std::shared_ptr<transport::SshChannel>&,
             const std::shared_ptr<transport::SshRequest>& req, const transport::SessionPermissions&,
             server::Served done) override {
    server::RequestRecord record;
    // Reply(false) refuses the request; a send error goes into the record instead of ending Serve,
    // so done is called once either way.
    if (auto replied = req->Reply(false, ""); !replied) record.Err = replied.error();
    done(std::move(record));
  }

 private:
  std::shared_ptr<logger::Logger> logger_;  // unused: the logging middleware writes the line
};

}  // namespace

server::ChannelRequestHandlerPtr NewPuttyRequestHandler(std::shared_ptr<logger::Logger> logger) {
  return std::make_shared<PuttyRequestHandler>(std::move(logger));
}

}  // namespace taskoro::sshd::handler::channel
