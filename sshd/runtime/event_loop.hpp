#pragma once
// One thread's epoll loop: descriptors it watches, tasks posted to it and timers. Everything a
// loop owns is touched only on its thread; other threads reach it through Post, At and Cancel.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "shared/util/error.hpp"
#include "shared/util/unique_fd.hpp"

namespace taskoro::sshd::runtime {

using Clock = std::chrono::steady_clock;

class EventLoop {
 public:
  using Task = std::function<void()>;
  // Called on the loop with the epoll events of the watched descriptor.
  using Ready = std::function<void(std::uint32_t events)>;
  // Names a watch or a timer; 0 names none.
  using Id = std::uint64_t;

  static util::Result<std::unique_ptr<EventLoop>> New();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves until Stop, on the calling thread, which becomes the loop's thread.
  void Run();
  // Any thread: Run returns once the task it is running, if any, has returned. Tasks and
  // timers still queued are dropped with the loop.
  void Stop();
  // Any thread: runs `task` on the loop, after the tasks posted before it. False once stopped.
  bool Post(Task task);
  // Any thread: runs `task` on the loop at `when`, unless cancelled first.
  Id At(Clock::time_point when, Task task);
  // Any thread: the timer does not run, unless it is running already.
  void Cancel(Id timer);
  bool InLoop() const { return std::this_thread::get_id() == thread_.load(); }
  // Loop-only code calls this first. The checking builds (TASKORO_CHECK_THREADS) end the
  // process when another thread calls while the loop runs; before Run and after it, whoever
  // owns the loop may call.
  void AssertInLoop() const {
    if constexpr (kCheckThreads) {
      const auto owner = thread_.load();
      if (owner != std::thread::id() && owner != std::this_thread::get_id()) offLoop();
    }
  }

  // Loop thread only: level-triggered watches of a descriptor the caller keeps open until
  // Unwatch. An event already taken from epoll is not delivered after Unwatch.
  Id Watch(int fd, std::uint32_t events, Ready ready);
  void Modify(Id watch, std::uint32_t events);
  void Unwatch(Id watch);
  // Drops the watch of a descriptor that is closed already: epoll forgot it with the close, and
  // its number may belong to another descriptor by now.
  void Forget(Id watch) { watched_.erase(watch); }

 private:
  struct Watched {
    int fd;
    Ready ready;
  };

#ifdef TASKORO_CHECK_THREADS
  static constexpr bool kCheckThreads = true;
#else
  static constexpr bool kCheckThreads = false;
#endif

  EventLoop(util::UniqueFd epoll, util::UniqueFd wake);
  [[noreturn]] static void offLoop();
  void wakeUp();
  int timeoutMs();
  void runPosted();
  void runDueTimers();

  util::UniqueFd epoll_;
  util::UniqueFd wake_;  // eventfd: posted work or a stop
  std::atomic<std::thread::id> thread_;
  std::unordered_map<Id, Watched> watched_;

  std::mutex mu_;  // guards what other threads reach
  std::deque<Task> posted_;
  std::map<std::pair<Clock::time_point, Id>, Task> timers_;
  std::unordered_map<Id, Clock::time_point> timerTimes_;
  Id nextId_ = 1;
  bool stopped_ = false;
  bool awake_ = false;  // the eventfd was written and not yet read
};

}  // namespace taskoro::sshd::runtime
