#pragma once
// How long Server::Shutdown may wait for the connections: for ever, or until a point in time.

#include <chrono>
#include <optional>

#include "shared/util/error.hpp"
#include "sshd/server/sync.hpp"

namespace taskoro::sshd::server {

class Deadline {
 public:
  // No limit: wait until every connection has ended.
  static Deadline Never() { return Deadline(std::nullopt); }
  // `timeout` from now.
  static Deadline In(std::chrono::nanoseconds timeout) { return Deadline(Clock::now() + timeout); }

  std::optional<Clock::time_point> At() const { return at_; }
  // The error of a wait that reached the deadline.
  util::Error Err() const { return util::Error("context deadline exceeded"); }

 private:
  explicit Deadline(std::optional<Clock::time_point> at) : at_(at) {}
  std::optional<Clock::time_point> at_;
};

}  // namespace taskoro::sshd::server
