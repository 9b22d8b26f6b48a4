#pragma once
// Channel wrapper of the request log: it counts the bytes sent on the client's data stream, and
// those received from it, for the log line and the metrics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::support {

class LoggingChannel final : public transport::SshChannel,
                             public std::enable_shared_from_this<LoggingChannel> {
 public:
  explicit LoggingChannel(std::shared_ptr<transport::SshChannel> ch) : ch_(std::move(ch)) {}

  transport::IoResult Read(std::span<char> buf) override {
    auto result = ch_->Read(buf);
    Received += static_cast<std::int64_t>(result.n);
    return result;
  }
  transport::IoResult Write(std::span<const char> data) override {
    auto result = ch_->Write(data);
    Size += static_cast<std::int64_t>(result.n);
    return result;
  }
  transport::IoResult WriteStderr(std::span<const char> data) override {
    return ch_->WriteStderr(data);
  }
  util::Result<void> SendRequest(std::string_view name, bool wantReply,
                                 std::string_view payload) override {
    return ch_->SendRequest(name, wantReply, payload);
  }
  util::Result<void> Close() override { return ch_->Close(); }
  util::Result<void> CloseWrite() override { return ch_->CloseWrite(); }
  void Pump(transport::ProcessPipes pipes, transport::Pumped done) override {
    ch_->Pump(std::move(pipes),
              [this, self = shared_from_this(), done = std::move(done)](transport::IoResult r) {
                Size += static_cast<std::int64_t>(r.n);
                Received += static_cast<std::int64_t>(r.in);
                done(std::move(r));
              });
  }
  void CloseAfterInput(std::chrono::milliseconds grace) override { ch_->CloseAfterInput(grace); }

  // Counted as the bytes move; read once the request is served.
  std::atomic<std::int64_t> Size{0};
  std::atomic<std::int64_t> Received{0};  // not logged; counted in the metrics

 private:
  std::shared_ptr<transport::SshChannel> ch_;
};

inline std::shared_ptr<LoggingChannel> NewLoggingChannel(
    std::shared_ptr<transport::SshChannel> ch) {
  return std::make_shared<LoggingChannel>(std::move(ch));
}

}  // namespace taskoro::sshd::support
