#pragma once
// Threads for blocking work, each job short: key look-ups, a request's database look-ups and the
// start of its process, the PROXY header. Threads start when jobs wait and none is idle, up to a
// bound; above a few idle ones they end after a while. Every thread is joined by the pool.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

#include "sshd/runtime/thread.hpp"

namespace taskoro::sshd::runtime {

// The name of every worker thread.
inline constexpr const char* kWorkerThreadName = "worker";

class WorkerPool {
 public:
  using Job = std::function<void()>;

  struct Limits {
    std::size_t MaxThreads = 1024;              // jobs beyond it wait for a thread
    std::size_t KeepIdle = 4;                   // idle threads that stay
    std::chrono::milliseconds IdleTime{2'000};  // how long the others stay idle
    std::size_t Stack = 1024 * 1024;
  };

  WorkerPool() : WorkerPool(Limits{}) {}
  explicit WorkerPool(Limits limits) : limits_(limits) {}
  // Stops the pool: runs the jobs still queued, then joins every thread.
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker. False, with `job` destroyed, once the pool is stopped or when no
  // thread can be started while none runs.
  bool Submit(Job job);
  // Refuses later jobs, lets the queued ones run, and joins the threads.
  void Stop();
  // Threads that exist now, busy or idle.
  std::size_t Threads() const;

 private:
  struct Worker {
    Thread thread;
    bool ended = false;
  };

  void work(std::list<Worker>::iterator self);
  // Moves the workers whose thread has returned to `out`, to be joined outside the lock.
  void takeEndedLocked(std::list<Worker>& out);

  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  std::size_t ended_ = 0;  // workers whose thread has returned, not joined yet
  bool stopped_ = false;
};

}  // namespace taskoro::sshd::runtime
