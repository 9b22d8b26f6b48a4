#pragma once
// A child process's pipes joined to one channel and served by the connection's event loop
// itself: client data is written straight into the child's standard input, and the child's
// output is read straight into channel packets, with no other thread and no copy in between. The
// pipes are non-blocking; each is watched by the loop only while it waits for it, and the child's
// pidfd tells the loop when it has exited. A running command therefore holds no thread.

#include <libssh/libssh.h>
#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "shared/util/buf_pool.hpp"
#include "shared/util/unique_fd.hpp"
#include "sshd/runtime/event_loop.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::transport {

// One pipe of the child and its watch on the loop.
class PipeEnd {
 public:
  // `kick` asks for a turn of the connection once the pipe is ready.
  PipeEnd(runtime::EventLoop& loop, const std::function<void()>& kick, util::UniqueFd fd,
          std::uint32_t events);
  ~PipeEnd() { Close(); }
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  bool Open() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  // Whether the pipe may take or give data: false from a call that would have blocked until
  // poll reports it ready again.
  bool Ready() const { return ready_; }
  void Blocked() {
    ready_ = false;
    Watch();
  }
  void Watch() { watch(true); }
  // A watched pipe that is ready but not served would keep waking the loop.
  void Unwatch() { watch(false); }
  void Close();

 private:
  void watch(bool on);

  runtime::EventLoop& loop_;
  const std::function<void()>& kick_;
  util::UniqueFd fd_;
  std::uint32_t events_;
  bool ready_ = true;
  runtime::EventLoop::Id watch_ = 0;
};

// While the child's input pipe is full, client data piles up in libssh, in a buffer that grows
// by copying, up to the window the channel grants (about 1.2 MB). A pipe of 1 MiB takes most of
// that instead. The kernel counts a pipe's capacity against its user's pipe limit, past which
// every new pipe of the user (git's own too) gets only two pages: so only a few input pipes are
// enlarged at a time, and the others keep their size.
class LargePipe {
 public:
  explicit LargePipe(int fd);
  ~LargePipe();
  LargePipe(const LargePipe&) = delete;
  LargePipe& operator=(const LargePipe&) = delete;

 private:
  bool held_ = false;
};

class ProcessPump;

// The pumps whose channel or connection has gone before their child finished. Each drains its
// child's outputs until they end and the child has exited, then leaves. Owned by the loop, so
// that a stop of the loop ends those still draining.
class Orphanage {
 public:
  void Adopt(std::unique_ptr<ProcessPump> pump);
  void Release(ProcessPump* pump) { pumps_.erase(pump); }

 private:
  std::unordered_map<ProcessPump*, std::unique_ptr<ProcessPump>> pumps_;
};

class ProcessPump {
 public:
  // Called on the loop, once.
  using Done = std::function<void(IoResult)>;
  enum class Sent { Nothing, Some, ChannelFailed };

  // `early` is client data that arrived before the pump, `kept` whether libssh holds more;
  // `kick` asks for a turn of the connection. `done` gets the result once both outputs have
  // ended and the child has exited (when `pipes` has its pidfd).
  ProcessPump(runtime::EventLoop& loop, std::function<void()> kick, ssh_channel channel,
              ProcessPipes pipes, std::string early, bool kept, Done done);
  // Closes the pipes still open; `done`, if still unanswered, gets "channel closed".
  ~ProcessPump();
  ProcessPump(const ProcessPump&) = delete;
  ProcessPump& operator=(const ProcessPump&) = delete;

  // The channel has gone: the child's input ends, and its outputs are read and dropped until
  // they end and it has exited. Only then does `done` get "channel closed": git cleans up what
  // it had begun when its input ends, which it could not when its outputs were cut. A child
  // that has not finished within kOrphanGrace has its pipes closed and is not waited for.
  static void Orphan(std::unique_ptr<ProcessPump> pump, Orphanage& home);
  static constexpr std::chrono::seconds kOrphanGrace{10};

  // Client data from the channel's data callback: returns how much the child took. What the
  // pipe cannot take at once stays with libssh, which opens no window for it.
  std::size_t Deliver(std::span<const char> data);
  // Moves the client data libssh kept once the pipe has room, and ends the child's input after
  // the client's end of data. True when something moved.
  bool PullInput(bool remoteEof);
  // Sends the child's output while `room()` says how much the channel takes now.
  Sent PushOutput(const std::function<std::size_t()>& room);
  // The channel has other data to send first: the outputs wait.
  void HoldOutput();

 private:
  // Writes client data into the child's input; 0 when the pipe is full. A child that no
  // longer reads loses its input, so the whole of `data` counts as taken.
  std::size_t writeInput(std::span<const char> data);
  // Writes `pending_` until it is empty (true) or the pipe is full (false).
  bool flushPending();
  Sent sendFrom(PipeEnd& end, std::size_t room);
  void answerWhenDone();
  void watchExit(util::UniqueFd pidfd);
  // An orphan's turn: drop what the outputs hold.
  void drain();
  // An orphan's grace is over: its pipes close, its exit is not waited for.
  void giveUp();
  void drainFrom(PipeEnd& end);

  runtime::EventLoop& loop_;
  std::function<void()> kick_;  // the PipeEnds hold a reference to it
  ssh_channel channel_;
  PipeEnd in_;
  PipeEnd out_;
  PipeEnd err_;
  util::UniqueFd exitFd_;  // the child's pidfd until it has exited
  runtime::EventLoop::Id exitWatch_ = 0;
  LargePipe largeInput_;
  std::string early_;
  util::BufPool::Lease inBuf_;
  util::BufPool::Lease outBuf_;
  std::span<const char> pending_;  // client data taken from libssh or `early_`, not yet written
  bool kept_;                      // libssh holds client data the pipe did not take
  std::uint64_t outBytes_ = 0;
  std::uint64_t inBytes_ = 0;
  std::optional<Error> failure_;  // a failed read of an output
  Done done_;
  Orphanage* orphanage_ = nullptr;  // set once the channel has gone
  runtime::EventLoop::Id graceTimer_ = 0;
};

}  // namespace taskoro::sshd::transport
