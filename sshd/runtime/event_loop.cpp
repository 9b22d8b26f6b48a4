/*
 * Runs one thread's epoll loop. Each pass waits in epoll_wait, calls the callbacks of ready
 * watched descriptors, runs the posted tasks, then runs the due timers. The wait's timeout comes
 * from the earliest timer, and it is zero while tasks are queued or a stop is pending. Other
 * threads reach the loop under mu_ through Post, At, Cancel and Stop, and end its wait by writing
 * the eventfd registered under kWakeKey; awake_ limits that to one write until runPosted drains
 * it. Watches and timers take ids from the same counter nextId_, so an id names one of them at
 * most.
 */
#include "sshd/runtime/event_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace taskoro::sshd::runtime {
namespace {

// epoll_wait reports at most this many ready descriptors per pass; level-triggered ones it leaves
// out are reported again in the next pass.
constexpr int kEventsPerWait = 256;
// The wake eventfd's entry in epoll; watches get ids from 1 on.
constexpr std::uint64_t kWakeKey = 0;

}  // namespace

util::Result<std::unique_ptr<EventLoop>> EventLoop::New() {
  util::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.Valid()) return std::unexpected(util::Error::Errno("epoll_create1", errno));
  util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return std::unexpected(util::Error::Errno("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, wake.Get(), &ev) != 0) {
    return std::unexpected(util::Error::Errno("epoll_ctl", errno));
  }
  return std::unique_ptr<EventLoop>(new EventLoop(std::move(epoll), std::move(wake)));
}

EventLoop::EventLoop(util::UniqueFd epoll, util::UniqueFd wake)
    : epoll_(std::move(epoll)), wake_(std::move(wake)) {}

void EventLoop::offLoop() {
  std::fputs("event loop entered from another thread\n", stderr);
  std::abort();
}

// The thread is recorded first so that InLoop and AssertInLoop accept it. stopped_ is checked once
// per pass, so a Stop made during the wait still lets that pass run its callbacks, posted tasks
// and due timers.
void EventLoop::Run() {
  thread_ = std::this_thread::get_id();
  std::array<epoll_event, kEventsPerWait> events;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        thread_ = std::thread::id();  // what it owns may be torn down by its owner now
        return;
      }
    }
    // On an error such as EINTR, n is -1, so no callback runs and the pass goes on to tasks and
    // timers.
    const int n = ::epoll_wait(epoll_.Get(), events.data(), kEventsPerWait, timeoutMs());
    for (int i = 0; i < n; ++i) {
      const Id key = events[i].data.u64;
      if (key == kWakeKey) continue;  // read with the posted tasks
      auto it = watched_.find(key);
      if (it == watched_.end()) continue;  // unwatched by an earlier event of this batch
      // The callback may unwatch itself: it runs on a copy.
      auto ready = it->second.ready;
      ready(events[i].events);
    }
    runPosted();
    runDueTimers();
  }
}

// Holding mu_ means timeoutMs, which returns 0 once stopped_ is set, cannot miss the stop between
// its check and the wait.
void EventLoop::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  wakeUp();
}

// The check and the push share the lock with Stop, so no task is queued once stopped_ is set.
bool EventLoop::Post(Task task) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  posted_.push_back(std::move(task));
  wakeUp();
  return true;
}

// Keying timers by (time, id) orders timers due at the same time by creation. timerTimes_ maps the
// id back to that key so that Cancel can find it.
EventLoop::Id EventLoop::At(Clock::time_point when, Task task) {
  std::lock_guard lock(mu_);
  const Id id = nextId_++;
  timers_.emplace(std::pair(when, id), std::move(task));
  timerTimes_.emplace(id, when);
  // The loop may be waiting for a later timer.
  if (!InLoop()) wakeUp();
  return id;
}

// Unknown ids, 0 and timers that have already run are ignored. A timer that runDueTimers has taken
// is gone from both maps, so its task still runs.
void EventLoop::Cancel(Id timer) {
  std::lock_guard lock(mu_);
  auto it = timerTimes_.find(timer);
  if (it == timerTimes_.end()) return;
  timers_.erase(std::pair(it->second, timer));
  timerTimes_.erase(it);
}

// The id comes from the counter under mu_ because At draws from it on other threads. If epoll_ctl
// refuses the descriptor, 0 is returned and that id is used up.
EventLoop::Id EventLoop::Watch(int fd, std::uint32_t events, Ready ready) {
  AssertInLoop();
  Id id = 0;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watched_.emplace(id, Watched{fd, std::move(ready)});
  return id;
}

void EventLoop::Modify(Id watch, std::uint32_t events) {
  AssertInLoop();
  auto it = watched_.find(watch);
  if (it == watched_.end()) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = watch;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, it->second.fd, &ev);
}

// Erasing the entry is what keeps events of the current batch from reaching the callback, because
// Run looks each key up before calling it.
void EventLoop::Unwatch(Id watch) {
  AssertInLoop();
  auto it = watched_.find(watch);
  if (it == watched_.end()) return;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  watched_.erase(it);
}

// Called with mu_ held. Only the first call since runPosted last drained the eventfd writes to it;
// later calls find awake_ already set.
void EventLoop::wakeUp() {
  if (std::exchange(awake_, true)) return;
  const std::uint64_t one = 1;
  // A full counter still wakes epoll, so a failed write loses nothing.
  [[maybe_unused]] auto n = ::write(wake_.Get(), &one, sizeof one);
}

// Rounds up, so a timer due in 0.2 ms gives 1 ms rather than a 0 that would spin, and one due in
// 1500.3 ms gives 1501. A past timer gives 0, and a distance over INT_MAX ms is clamped.
int EventLoop::timeoutMs() {
  std::lock_guard lock(mu_);
  if (!posted_.empty() || stopped_) return 0;
  if (timers_.empty()) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

// The eventfd is read only when awake_ says it was written. The queue is swapped out under the
// lock and its tasks run without it, so a task may Post again; tasks posted that way run in the
// next pass.
void EventLoop::runPosted() {
  std::deque<Task> tasks;
  {
    std::lock_guard lock(mu_);
    if (awake_) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_.Get(), &count, sizeof count);
      awake_ = false;
    }
    tasks = std::exchange(posted_, {});
  }
  for (auto& task : tasks) task();
}

// now is fixed once per call, so a timer that a task sets for a time after it waits for a later
// pass. Each timer is removed from both maps before its task runs without the lock, so the task
// may call At or Cancel.
void EventLoop::runDueTimers() {
  const auto now = Clock::now();
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mu_);
      if (timers_.empty() || timers_.begin()->first.first > now) return;
      auto first = timers_.begin();
      task = std::move(first->second);
      timerTimes_.erase(first->first.second);
      timers_.erase(first);
    }
    task();
  }
}

}  // namespace taskoro::sshd::runtime
