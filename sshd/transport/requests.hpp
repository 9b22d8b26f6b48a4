#pragma once
// Channel offers and requests as handlers see them. Each holds only identifiers; the libssh
// message stays with the connection thread, which answers it when asked. Nothing is answered
// behind a handler's back, except that an offer or a request dropped unanswered is refused, so
// that the client does not wait for ever.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sshd/transport/conn_state.hpp"

namespace taskoro::sshd::transport {

class RequestImpl final : public SshRequest {
 public:
  RequestImpl(std::shared_ptr<ConnState> conn, std::uint64_t channelId, std::uint64_t requestId,
              std::string type, bool wantReply, std::string payload,
              std::map<std::string, std::string> env)
      : conn_(std::move(conn)),
        channelId_(channelId),
        requestId_(requestId),
        type_(std::move(type)),
        wantReply_(wantReply),
        payload_(std::move(payload)),
        env_(std::move(env)) {}
  ~RequestImpl() override;

  const std::string& Type() const override { return type_; }
  bool WantReply() const override { return wantReply_; }
  const std::string& Payload() const override { return payload_; }
  const std::map<std::string, std::string>& Env() const override { return env_; }
  Result<void> Reply(bool ok, std::string_view payload) override;

 private:
  std::shared_ptr<ConnState> conn_;
  std::uint64_t channelId_;
  std::uint64_t requestId_;
  std::string type_;
  bool wantReply_;
  std::string payload_;
  std::map<std::string, std::string> env_;
  bool answered_ = false;
};

class GlobalRequestImpl final : public SshRequest {
 public:
  GlobalRequestImpl(std::shared_ptr<ConnState> conn, std::uint64_t id, std::string type,
                    std::string payload)
      : conn_(std::move(conn)), id_(id), type_(std::move(type)), payload_(std::move(payload)) {}
  ~GlobalRequestImpl() override;

  const std::string& Type() const override { return type_; }
  // libssh hides the flag and answers only when it was set; asking is always safe.
  bool WantReply() const override { return true; }
  const std::string& Payload() const override { return payload_; }
  const std::map<std::string, std::string>& Env() const override { return env_; }
  Result<void> Reply(bool ok, std::string_view payload) override;

 private:
  std::shared_ptr<ConnState> conn_;
  std::uint64_t id_;
  std::string type_;
  std::string payload_;
  const std::map<std::string, std::string> env_;  // global requests belong to no channel
  bool answered_ = false;
};

class NewChannelImpl final : public SshNewChannel {
 public:
  NewChannelImpl(std::shared_ptr<ConnState> conn, std::uint64_t offerId, std::string type)
      : conn_(std::move(conn)), offerId_(offerId), type_(std::move(type)) {}
  ~NewChannelImpl() override;

  const std::string& ChannelType() const override { return type_; }
  Result<AcceptedChannel> Accept() override;
  Result<void> Reject(RejectionReason reason, std::string_view message) override;

 private:
  std::shared_ptr<ConnState> conn_;
  std::uint64_t offerId_;
  std::string type_;
  bool answered_ = false;
};

}  // namespace taskoro::sshd::transport
