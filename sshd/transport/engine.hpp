#pragma once
// The threads that run connections, and who owns what.
//
//   accept thread (the caller of Server::Serve, one per listener)
//     accepts, judges admission, hands the socket to a worker job
//   workers (runtime::WorkerPool, bounded, idle ones end)
//     blocking work: the PROXY header, key look-ups, every step of the server's handling of a
//     connection (channel offers, request handlers, which wait for their process), timers' jobs
//   event loops (runtime::EventLoop, one thread each, a fixed number)
//     each owns its connections from the handshake to the close: the socket, the libssh session
//     and channels, the child's pipes of a running command; a connection never changes loops
//
// Crossing over: a worker reaches a connection only through its ConnState (commands, channel
// data), which asks the owning loop for a turn; a loop hands results and stream items to
// workers as jobs. A loop never waits for a worker; a worker may wait for a loop (ConnState's
// Call), never on a loop thread itself. An idle connection holds no thread.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sshd/runtime/event_loop.hpp"
#include "sshd/runtime/thread.hpp"
#include "sshd/runtime/worker_pool.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::transport {

class LoopConnection;

class Engine {
 public:
  struct Options {
    unsigned Loops = 0;  // 0: one per core
    runtime::WorkerPool::Limits Workers{};
  };

  // Starts the loops' threads; workers start as jobs come.
  static Result<std::unique_ptr<Engine>> Start(Options options);
  // Stop.
  ~Engine();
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
  // Runs `job` on a worker at `when`, unless cancelled first; returns what Cancel takes.
  runtime::EventLoop::Id At(runtime::Clock::time_point when, runtime::WorkerPool::Job job);
  void Cancel(runtime::EventLoop::Id timer);
  unsigned Loops() const { return static_cast<unsigned>(loops_.size()); }

 private:
  struct Loop;

  explicit Engine(const Options& options);
  Loop& pick();

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> endLogins_{false};
  bool stopped_ = false;
  runtime::WorkerPool workers_;
};

}  // namespace taskoro::sshd::transport
