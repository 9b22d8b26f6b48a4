#pragma once
// Channel wrapper on which request handlers record what a request did, for the request log line.
// It counts the bytes sent on the client's data stream, and those received from it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::support {

class LoggingChannel final : public transport::SshChannel {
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
  transport::IoResult Pump(transport::ProcessPipes pipes) override {
    auto result = ch_->Pump(std::move(pipes));
    Size += static_cast<std::int64_t>(result.n);
    Received += static_cast<std::int64_t>(result.in);
    return result;
  }

  std::string Error() const { return Err ? Err->what() : std::string(); }

  // Filled by the request handlers; read by the request log after the handler returned.
  std::vector<std::string> CmdArgs;
  std::int64_t Size = 0;
  std::int64_t Received = 0;  // not logged; counted in the metrics
  int Pid = 0;
  std::string CleanProcessLog;
  std::uint8_t ExitCode = 0;
  std::string ExitMessage;
  std::optional<util::Error> Err;

 private:
  std::shared_ptr<transport::SshChannel> ch_;
};

inline std::shared_ptr<LoggingChannel> NewLoggingChannel(
    std::shared_ptr<transport::SshChannel> ch) {
  return std::make_shared<LoggingChannel>(std::move(ch));
}

}  // namespace taskoro::sshd::support
