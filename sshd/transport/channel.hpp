#pragma once
// The SshChannel that handlers use from their own threads: data passes through bounded
// buffers in the channel's shared state; the connection thread moves it to and from libssh.

#include <cstdint>
#include <memory>

#include "sshd/transport/conn_state.hpp"

namespace taskoro::sshd::transport {

class ChannelImpl final : public SshChannel {
 public:
  ChannelImpl(std::shared_ptr<ConnState> conn, std::shared_ptr<ChannelState> state,
              std::uint64_t id)
      : conn_(std::move(conn)), state_(std::move(state)), id_(id) {}

  IoResult Read(std::span<char> buf) override;
  IoResult Write(std::span<const char> data) override { return write(OutItem::Kind::Data, data); }
  IoResult WriteStderr(std::span<const char> data) override {
    return write(OutItem::Kind::Stderr, data);
  }
  Result<void> SendRequest(std::string_view name, bool wantReply,
                           std::string_view payload) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  void Pump(ProcessPipes pipes, Pumped done) override;
  void CloseAfterInput(std::chrono::milliseconds grace) override;

 private:
  IoResult write(OutItem::Kind kind, std::span<const char> data);
  // Queues a control item behind the data written so far and waits until it was sent.
  Result<void> sendInOrder(OutItem item);

  std::shared_ptr<ConnState> conn_;
  std::shared_ptr<ChannelState> state_;
  std::uint64_t id_;  // the connection thread's name for the channel
};

}  // namespace taskoro::sshd::transport
