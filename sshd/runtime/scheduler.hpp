#pragma once
// Work for later or for another thread, as components that wait without holding a thread need
// it: a limiter's deadline, the next step of a request once its look-ups are done.

#include <cstdint>
#include <functional>

#include "sshd/runtime/event_loop.hpp"

namespace taskoro::sshd::runtime {

class Scheduler {
 public:
  using Job = std::function<void()>;

  virtual ~Scheduler() = default;
  // Runs `job` on a worker; false, with `job` dropped, once no worker will take it.
  virtual bool Run(Job job) = 0;
  // Runs `job` on a worker at `when`, unless cancelled first; returns what Cancel takes.
  virtual EventLoop::Id At(Clock::time_point when, Job job) = 0;
  // The timer's job does not run, unless it is running already.
  virtual void Cancel(EventLoop::Id timer) = 0;
};

}  // namespace taskoro::sshd::runtime
