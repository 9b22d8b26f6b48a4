#pragma once
// An in-memory SshRequest that records its replies. As the transport does, it sends nothing
// (and records nothing) when no reply was wanted.
//
// Journal events: "reply:ok" or "reply:fail" for each reply actually sent.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sshd/transport/transport.hpp"
#include "tests/support/fakes/journal.hpp"

namespace taskoro::testing {

struct SentReply {
  bool ok = false;
  std::string payload;
};

class FakeSshRequest : public sshd::transport::SshRequest {
 public:
  FakeSshRequest(std::string type, bool wantReply, std::string payload = "")
      : type_(std::move(type)), wantReply_(wantReply), payload_(std::move(payload)) {}

  // --- set up by the test ---
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::optional<util::Error> replyError;   // Reply fails with it (when a reply was wanted)
  std::map<std::string, std::string> env;  // what the client set on the channel before

  // --- what the request saw ---
  std::vector<SentReply> Replies() const {
    std::lock_guard lock(mu_);
    return replies_;
  }
  int ReplyCalls() const {
    std::lock_guard lock(mu_);
    return replyCalls_;
  }

  const std::string& Type() const override { return type_; }
  bool WantReply() const override { return wantReply_; }
  const std::string& Payload() const override { return payload_; }
  const std::map<std::string, std::string>& Env() const override { return env; }

  util::Result<void> Reply(bool ok, std::string_view payload) override {
    std::lock_guard lock(mu_);
    ++replyCalls_;
    if (!wantReply_) return {};
    if (replyError) return std::unexpected(*replyError);
    replies_.push_back({ok, std::string(payload)});
    journal->Add(ok ? "reply:ok" : "reply:fail");
    return {};
  }

 private:
  std::string type_;
  bool wantReply_;
  std::string payload_;
  mutable std::mutex mu_;
  std::vector<SentReply> replies_;
  int replyCalls_ = 0;
};

}  // namespace taskoro::testing
