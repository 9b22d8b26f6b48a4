#pragma once
// The threads that run connections, and who owns what.
//
//   accept thread (the caller of Server::Serve, one per listener)
//     accepts, judges admission, hands the socket to a worker job
//   login workers (runtime::WorkerPool, bounded, idle ones end)
//     key look-ups alone, so that logins always find a thread whatever else is running
//   workers (runtime::WorkerPool, bounded, idle ones end)
//     the rest of the blocking work, each job short: the PROXY header, a request's database
//     look-ups and the start of its process, the steps of the server's handling of a
//     connection (channel offers, requests, the end of a command), timers' jobs
//   event loops (runtime::EventLoop, one thread each, a fixed number)
//     each owns its connections from the handshake to the close: the socket, the libssh session
//     and channels, a running command's pipes and its exit (a pidfd), and the children whose
//     channel has gone until they have finished; a connection never changes loops
//
// Crossing over: a worker reaches a connection only through its ConnState (commands, channel
// data), which asks the owning loop for a turn; a loop hands results and stream items to
// workers as jobs. A loop never waits for a worker; a worker may wait for a loop (ConnState's
// Call), never on a loop thread itself. An idle connection, a running command and a request
// waiting for a limiter slot hold no thread.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sshd/runtime/event_loop.hpp"
#include "sshd/runtime/scheduler.hpp"
#include "sshd/runtime/thread.hpp"
#include "sshd/runtime/worker_pool.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::transport {

class LoopConnection;

class Engine final : public runtime::Scheduler {
 public:
  struct Options {
    unsigned Loops = 0;  // 0: one per core
    runtime::WorkerPool::Limits Workers{};
    runtime::WorkerPool::Limits LoginWorkers{.MaxThreads = 256};
  };

  // Starts the loops' threads; workers start as jobs come.
  static Result<std::unique_ptr<Engine>> Start(Options options);
  // Stop.
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Takes `fd` to a loop for its login, bounded by `bounds`; `done` gets the outcome on a
  // worker. `remoteAddr` is the client's address.
  void Serve(int fd, const std::string& remoteAddr, std::shared_ptr<const ServerConfig> config,
             const LoginBounds& bounds, Established done);
  // Every login still under way ends, and later ones at once.
  void EndLogins();
  // Ends every connection, then joins the loops and the workers (after their queued jobs).
  void Stop();

  runtime::WorkerPool& Workers() { return workers_; }
  bool Run(Job job) override { return workers_.Submit(std::move(job)); }
  runtime::EventLoop::Id At(runtime::Clock::time_point when, Job job) override;
  void Cancel(runtime::EventLoop::Id timer) override;
  unsigned Loops() const { return static_cast<unsigned>(loops_.size()); }

 private:
  struct Loop;

  explicit Engine(const Options& options);
  Loop& pick();

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> endLogins_{false};
  std::atomic<bool> stopped_{false};
  runtime::WorkerPool workers_;
  runtime::WorkerPool loginWorkers_;
};

}  // namespace taskoro::sshd::transport
