#pragma once
// An ordered, thread-safe record of what fakes saw, so that a test can check the order of
// events across several fakes (for example a channel and a request sharing one journal).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace taskoro::testing {

class Journal {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace taskoro::testing
