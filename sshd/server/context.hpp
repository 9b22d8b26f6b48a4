#pragma once
// A cancellation token with an optional time limit, as handed to Server::Shutdown.

#include <chrono>
#include <optional>

#include "shared/util/error.hpp"
#include "sshd/server/sync.hpp"

namespace taskoro::sshd::server {

class Context {
 public:
  // A token that never expires.
  static Context Background() { return Context(std::nullopt); }
  // A token that expires `timeout` from now.
  static Context WithTimeout(std::chrono::nanoseconds timeout) {
    return Context(Clock::now() + timeout);
  }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // The reason the token is done.
  util::Error Err() const { return util::Error("context deadline exceeded"); }

 private:
  explicit Context(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  std::optional<Clock::time_point> deadline_;
};

}  // namespace taskoro::sshd::server
