#pragma once
// A joinable thread with a small stack: loops and workers start many of them over a run.

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "shared/util/error.hpp"

namespace taskoro::sshd::runtime {

class Thread {
 public:
  static constexpr std::size_t kDefaultStack = 256 * 1024;

  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins: a thread never outlives its owner.
  ~Thread() { Join(); }

  // `name` (at most 15 characters) shows in /proc/PID/task/TID/comm and in debuggers.
  static util::Result<Thread> Start(std::function<void()> body, std::size_t stackSize,
                                    const char* name);
  void Join();

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

}  // namespace taskoro::sshd::runtime
