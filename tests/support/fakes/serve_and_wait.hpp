#pragma once
// Serves one request through a channel request handler and waits, with a deadline, for the
// record its `done` delivers. A second call of `done` fails the test.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sshd/server/handler.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::testing {

// One request being served: Start returns once Serve has returned, which may be before the
// request is served to its end.
class Serving {
 public:
  // `perms` must outlive the serving, which it does once Wait has returned the record.
  static std::shared_ptr<Serving> Start(sshd::server::ChannelRequestHandler& handler,
                                        const std::shared_ptr<sshd::transport::SshChannel>& ch,
                                        const std::shared_ptr<sshd::transport::SshRequest>& req,
                                        const sshd::transport::SessionPermissions& perms) {
    auto serving = std::make_shared<Serving>();
    // `done` shares the serving: it may come after a Wait that gave up.
    handler.Serve(ch, req, perms, [serving](sshd::server::RequestRecord record) {
      std::lock_guard lock(serving->mu_);
      if (++serving->calls_ > 1) ADD_FAILURE() << "done was called " << serving->calls_ << " times";
      serving->record_ = std::move(record);
    });
    return serving;
  }

  bool Done() const {
    std::lock_guard lock(mu_);
    return record_.has_value();
  }
  // The record, or nullopt when `done` did not come within `timeout`.
  std::optional<sshd::server::RequestRecord> Wait(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    if (!WaitUntil([this] { return Done(); }, timeout)) return std::nullopt;
    std::lock_guard lock(mu_);
    return record_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<sshd::server::RequestRecord> record_;
  int calls_ = 0;
};

// Serves `req` and waits for its record: nullopt when `done` did not come within `timeout`.
inline std::optional<sshd::server::RequestRecord> ServeAndWait(
    sshd::server::ChannelRequestHandler& handler,
    const std::shared_ptr<sshd::transport::SshChannel>& ch,
    const std::shared_ptr<sshd::transport::SshRequest>& req,
    const sshd::transport::SessionPermissions& perms,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return Serving::Start(handler, ch, req, perms)->Wait(timeout);
}

}  // namespace taskoro::testing
