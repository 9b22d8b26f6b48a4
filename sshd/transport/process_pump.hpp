#pragma once
// A child process's pipes joined to one channel and served by the connection thread itself:
// client data is written straight into the child's standard input, and the child's output is
// read straight into channel packets, with no other thread and no copy in between. The pipes
// are non-blocking; each is watched by the connection's event loop only while it waits for it.

#include <libssh/libssh.h>
#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>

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

class ProcessPump {
 public:
  using Done = std::shared_ptr<std::promise<IoResult>>;
  enum class Sent { Nothing, Some, ChannelFailed };

  // `early` is client data that arrived before the pump, `kept` whether libssh holds more.
  // `done` gets the result once both outputs have ended.
  ProcessPump(runtime::EventLoop& loop, const std::function<void()>& kick, ssh_channel channel,
              ProcessPipes pipes, std::string early, bool kept, Done done);
  // Closes the pipes still open; `done`, if still unanswered, gets "channel closed".
  ~ProcessPump();
  ProcessPump(const ProcessPump&) = delete;
  ProcessPump& operator=(const ProcessPump&) = delete;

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

  ssh_channel channel_;
  PipeEnd in_;
  PipeEnd out_;
  PipeEnd err_;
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
};

}  // namespace taskoro::sshd::transport
