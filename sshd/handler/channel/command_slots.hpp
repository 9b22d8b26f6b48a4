#pragma once
// Bounds the git commands that the whole daemon runs at once, so that a burst of them (a CI
// fleet, a script) cannot use up the machine's processes, memory or descriptors.

#include <atomic>
#include <cstddef>
#include <memory>

namespace taskoro::sshd::handler::channel {

class CommandSlots {
 public:
  // A place of a running command, given back when its last copy goes.
  using Slot = std::shared_ptr<void>;

  // `max` commands at once; 0: no bound.
  explicit CommandSlots(std::size_t max) : max_(max) {}

  // A place, or nullptr when every place is taken.
  Slot Take() {
    auto running = running_;
    if (running->fetch_add(1) >= max_ && max_ > 0) {
      running->fetch_sub(1);
      return nullptr;
    }
    return Slot(running.get(), [running](void*) { running->fetch_sub(1); });
  }
  std::size_t Running() const { return running_->load(); }

 private:
  const std::size_t max_;
  // Shared with the slots, which may outlive this.
  std::shared_ptr<std::atomic<std::size_t>> running_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace taskoro::sshd::handler::channel
