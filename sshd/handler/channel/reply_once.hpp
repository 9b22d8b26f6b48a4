#pragma once
// A request that passes on only its first reply, so that a handler can make sure of an answer
// on its way out without knowing whether an earlier step (the start of a process) gave one.

#include <atomic>
#include <map>
#include <string>
#include <string_view>

#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::handler::channel {

class ReplyOnce final : public transport::SshRequest {
 public:
  explicit ReplyOnce(transport::SshRequest& req) : req_(req) {}

  const std::string& Type() const override { return req_.Type(); }
  bool WantReply() const override { return req_.WantReply(); }
  const std::string& Payload() const override { return req_.Payload(); }
  const std::map<std::string, std::string>& Env() const override { return req_.Env(); }
  // Later replies send nothing and succeed.
  util::Result<void> Reply(bool ok, std::string_view payload) override {
    if (answered_.exchange(true)) return {};
    return req_.Reply(ok, payload);
  }

 private:
  transport::SshRequest& req_;
  std::atomic<bool> answered_{false};
};

}  // namespace taskoro::sshd::handler::channel
