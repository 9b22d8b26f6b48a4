#pragma once
// The TCP listener of the SSH service: every accepted connection gets keep-alive and no delay.

#include <memory>
#include <string>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/server/listener.hpp"

namespace taskoro::sshd::listener {

class tcpKeepAliveListener final : public server::Listener {
 public:
  tcpKeepAliveListener(std::unique_ptr<server::Listener> listener,
                       std::shared_ptr<logger::Logger> logger)
      : listener_(std::move(listener)), logger_(std::move(logger)) {}

  // Accepts one connection and switches keep-alive on; a failure to do so is logged only.
  util::Result<util::UniqueFd> Accept() override;
  util::Result<void> Close() override { return listener_->Close(); }
  std::string Addr() const override { return listener_->Addr(); }

 private:
  std::unique_ptr<server::Listener> listener_;
  std::shared_ptr<logger::Logger> logger_;
};

// Keep-alive with 15 seconds of idle time and 15 seconds between probes, and no delay.
util::Result<void> enableKeepAlive(int fd);

}  // namespace taskoro::sshd::listener
