/*
 * Joins a child's pipes to one channel on the event loop. PipeEnd keeps a non-blocking fd, a ready
 * flag and a loop watch; the watch's callback marks the pipe ready and kicks the connection.
 * ProcessPump writes client data into stdin through Deliver and PullInput, with pending_ pointing
 * into early_ or inBuf_. PushOutput reads stdout and stderr into the channel, never more than
 * room() allows. answerWhenDone calls done_ once both outputs are closed and the pidfd watch has
 * fired; Orphan hands the pump to an Orphanage that drains it until then or until the grace timer,
 * and then releases it.
 */
#include "sshd/transport/process_pump.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

namespace taskoro::sshd::transport {
namespace {

void setNonBlocking(const util::UniqueFd& fd) {
  if (!fd.Valid()) return;
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK);
}

// Slots for enlarged input pipes, taken by the pumps that hold them.
std::atomic<int> largePipes{0};
// At most 16 input pipes are enlarged at once, to 1 MiB each.
constexpr int kMaxLargePipes = 16;
constexpr int kLargePipeSize = 1024 * 1024;

// EINTR counts as a would-block, so the call is tried again on a later turn rather than looped on
// here.
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

// ---- PipeEnd

PipeEnd::PipeEnd(runtime::EventLoop& loop, const std::function<void()>& kick, util::UniqueFd fd,
                 std::uint32_t events)
    : loop_(loop), kick_(kick), fd_(std::move(fd)), events_(events) {
  setNonBlocking(fd_);
}

void PipeEnd::watch(bool on) {
  // Calls that would not change the watch, or that come on a closed pipe, do nothing, so Watch and
  // Unwatch may be called on every turn.
  if (on == (watch_ != 0) || !fd_.Valid()) return;
  if (!on) {
    loop_.Unwatch(std::exchange(watch_, 0));
    return;
  }
  watch_ = loop_.Watch(fd_.Get(), events_, [this](std::uint32_t) {
    ready_ = true;
    kick_();
  });
  // Without a watch the pipe is tried again on every turn instead.
  if (watch_ == 0) ready_ = true;
}

void PipeEnd::Close() {
  Unwatch();
  fd_.Reset();
}

// ---- LargePipe

LargePipe::LargePipe(int fd) {
  // fetch_add reserves a slot first; if 16 were already taken, the slot is given back. For
  // example, the 17th pipe sees 16 and leaves its size alone.
  if (fd < 0 || largePipes.fetch_add(1) >= kMaxLargePipes) {
    largePipes.fetch_sub(1);
    return;
  }
  // The slot is kept only if the kernel accepted the new size.
  held_ = ::fcntl(fd, F_SETPIPE_SZ, kLargePipeSize) >= 0;
  if (!held_) largePipes.fetch_sub(1);
}

LargePipe::~LargePipe() {
  if (held_) largePipes.fetch_sub(1);
}

// ---- ProcessPump

ProcessPump::ProcessPump(runtime::EventLoop& loop, std::function<void()> kick, ssh_channel channel,
                         ProcessPipes pipes, std::string early, bool kept, Done done)
    : loop_(loop),
      kick_(std::move(kick)),
      channel_(channel),
      in_(loop, kick_, std::move(pipes.Stdin), EPOLLOUT),
      out_(loop, kick_, std::move(pipes.Stdout), EPOLLIN),
      err_(loop, kick_, std::move(pipes.Stderr), EPOLLIN),
      largeInput_(in_.Fd()),
      early_(std::move(early)),
      inBuf_(util::bufPool().Get()),
      outBuf_(util::bufPool().Get()),
      pending_(early_),
      kept_(kept),
      done_(std::move(done)) {
  // The pidfd is watched first, so that a running child keeps exitFd_ valid when answerWhenDone
  // checks it.
  watchExit(std::move(pipes.Exited));
  answerWhenDone();  // a child without outputs
}

ProcessPump::~ProcessPump() {
  in_.Close();
  out_.Close();
  err_.Close();
  if (exitWatch_ != 0) loop_.Unwatch(exitWatch_);
  loop_.Cancel(graceTimer_);
  if (done_) done_({outBytes_, failure_.value_or(Error("channel closed")), inBytes_});
}

void ProcessPump::watchExit(util::UniqueFd pidfd) {
  if (!pidfd.Valid()) return;
  // The watch removes itself and closes the pidfd; an invalid exitFd_ is what answerWhenDone reads
  // as "exited".
  exitWatch_ = loop_.Watch(pidfd.Get(), EPOLLIN, [this](std::uint32_t) {
    loop_.Unwatch(std::exchange(exitWatch_, 0));
    exitFd_.Reset();
    kick_();
  });
  // Without a watch the exit is not waited for: the outputs' end stands for it, as without a
  // pidfd.
  if (exitWatch_ != 0) exitFd_ = std::move(pidfd);
}

void ProcessPump::Orphan(std::unique_ptr<ProcessPump> pump, Orphanage& home) {
  pump->loop_.AssertInLoop();
  if (!pump->done_) return;  // answered already: its child is gone
  ProcessPump& p = *pump;
  p.orphanage_ = &home;
  p.channel_ = nullptr;
  p.in_.Close();  // end of input: git sees it and finishes
  // The PipeEnds hold a reference to kick_, so after this assignment their watches drain the
  // orphan instead of kicking the connection that has gone.
  p.kick_ = [&p] { p.drain(); };
  p.graceTimer_ = p.loop_.At(runtime::Clock::now() + kOrphanGrace, [&p] { p.giveUp(); });
  // The pump is adopted before the first drain, so the Release that drain may post always finds it
  // in the map.
  home.Adopt(std::move(pump));
  p.drain();
}

void ProcessPump::giveUp() {
  graceTimer_ = 0;
  out_.Close();
  err_.Close();
  if (exitWatch_ != 0) loop_.Unwatch(std::exchange(exitWatch_, 0));
  exitFd_.Reset();
  // With both outputs and the pidfd closed, this answers now, with "channel closed" unless a read
  // had failed.
  answerWhenDone();
}

void ProcessPump::drain() {
  drainFrom(out_);
  drainFrom(err_);
  answerWhenDone();
}

// Data read here is discarded; end of file or a hard error closes the end, and the loop then
// returns at the Open check.
void ProcessPump::drainFrom(PipeEnd& end) {
  for (;;) {
    if (!end.Open()) return;
    auto buf = outBuf_.Bytes();
    const ssize_t n = ::read(end.Fd(), buf.data(), buf.size());
    if (n > 0) continue;
    if (n < 0 && wouldBlock(errno)) {
      end.Blocked();
      return;
    }
    end.Close();
  }
}

void Orphanage::Adopt(std::unique_ptr<ProcessPump> pump) {
  auto* key = pump.get();
  pumps_.emplace(key, std::move(pump));
}

std::size_t ProcessPump::writeInput(std::span<const char> data) {
  const ssize_t n = ::write(in_.Fd(), data.data(), data.size());
  if (n >= 0) {
    inBytes_ += static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
  }
  if (wouldBlock(errno)) {
    in_.Blocked();
    return 0;
  }
  in_.Close();
  return data.size();
}

// pending_ is cleared even when stdin closed with data left, and early_ is freed only after that,
// since pending_ may point into it.
bool ProcessPump::flushPending() {
  while (!pending_.empty() && in_.Open()) {
    const std::size_t n = writeInput(pending_);
    if (n == 0) return false;
    pending_ = pending_.subspan(std::min(n, pending_.size()));
  }
  pending_ = {};
  early_ = std::string();
  return true;
}

std::size_t ProcessPump::Deliver(std::span<const char> data) {
  if (!in_.Open()) return data.size();
  // Whatever waits already goes first; libssh hands this data over again later.
  if (kept_ || !pending_.empty() || !in_.Ready()) {
    kept_ = true;
    return 0;
  }
  const std::size_t n = writeInput(data);
  // After a partial write the rest stays with libssh, and later data must queue behind it, which
  // kept_ makes it do.
  if (n < data.size()) kept_ = true;
  return n;
}

bool ProcessPump::PullInput(bool remoteEof) {
  if (!in_.Open()) return false;
  if (!in_.Ready()) {
    in_.Watch();
    return false;
  }
  in_.Unwatch();
  bool moved = false;
  for (;;) {
    if (!flushPending()) return moved;
    // Reading from libssh stops once it holds nothing kept, unless the client's end of data still
    // has to be checked for.
    if (!in_.Open() || (!kept_ && !remoteEof)) return moved;
    const int available = ssh_channel_poll(channel_, 0);
    // For example, with remoteEof set and nothing left (poll returns 0), stdin is closed so the
    // child sees its end of input.
    if (available == SSH_EOF || (available == 0 && remoteEof)) {
      kept_ = false;
      in_.Close();  // end of input for the child
      return true;
    }
    if (available <= 0) {
      kept_ = false;
      return moved;
    }
    auto buf = inBuf_.Bytes();
    const auto want = std::min(static_cast<std::size_t>(available), buf.size());
    const int n =
        ssh_channel_read_nonblocking(channel_, buf.data(), static_cast<uint32_t>(want), 0);
    if (n <= 0) return moved;
    // pending_ now points into inBuf_ and is written at the top of the next iteration.
    pending_ = buf.first(static_cast<std::size_t>(n));
    moved = true;
  }
}

ProcessPump::Sent ProcessPump::sendFrom(PipeEnd& end, std::size_t room) {
  if (!end.Open()) return Sent::Nothing;
  // A window of 0 also drops the watch, so that a ready pipe does not keep waking the loop.
  if (room == 0) {
    end.Unwatch();
    return Sent::Nothing;
  }
  if (!end.Ready()) {
    end.Watch();
    return Sent::Nothing;
  }
  end.Unwatch();
  auto buf = outBuf_.Bytes();
  const ssize_t n = ::read(end.Fd(), buf.data(), std::min(room, buf.size()));
  if (n < 0 && wouldBlock(errno)) {
    end.Blocked();
    return Sent::Nothing;
  }
  if (n <= 0) {
    // Only the first read error is kept; end of file (n == 0) closes the pipe without a failure.
    if (n < 0 && !failure_) failure_ = Error::Errno("read", errno);
    end.Close();
    return Sent::Nothing;
  }
  const auto len = static_cast<uint32_t>(n);
  const int written = &end == &out_ ? ssh_channel_write(channel_, buf.data(), len)
                                    : ssh_channel_write_stderr(channel_, buf.data(), len);
  // Never more than the window is read, so libssh takes all of it or fails.
  if (written != n) return Sent::ChannelFailed;
  if (&end == &out_) outBytes_ += len;
  return Sent::Some;
}

ProcessPump::Sent ProcessPump::PushOutput(const std::function<std::size_t()>& room) {
  Sent result = Sent::Nothing;
  // room() is asked again for each output, because a stdout write shrinks the window that stderr
  // may use.
  for (PipeEnd* end : {&out_, &err_}) {
    const Sent sent = sendFrom(*end, room());
    if (sent == Sent::ChannelFailed) return sent;
    if (sent == Sent::Some) result = sent;
  }
  answerWhenDone();
  return result;
}

void ProcessPump::HoldOutput() {
  out_.Unwatch();
  err_.Unwatch();
}

void ProcessPump::answerWhenDone() {
  if (!done_ || out_.Open() || err_.Open() || exitFd_.Valid()) return;
  const bool orphaned = orphanage_ != nullptr;
  // An orphan always reports a failure; a pump still on its channel reports one only if a read
  // failed.
  const std::optional<Error> failure =
      orphaned ? failure_.value_or(Error("channel closed")) : failure_;
  // done_ is cleared before the call, so neither a re-entry nor the destructor answers again.
  std::exchange(done_, nullptr)({outBytes_, std::move(failure), inBytes_});
  // An orphan leaves once it has answered; not from inside this call, which may come from one
  // of its own watches.
  if (orphaned) {
    (void)loop_.Post([home = orphanage_, self = this] { home->Release(self); });
  }
}

}  // namespace taskoro::sshd::transport
