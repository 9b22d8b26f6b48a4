#include "sshd/handler/channel/runner.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "sshd/handler/channel/buf_pool.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

using transport::IoResult;
using transport::SshChannel;
using MaybeError = std::optional<util::Error>;

MaybeError writeAllToFd(int fd, std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Error::Errno("write to standard input", errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

using ChannelWrite = IoResult (SshChannel::*)(std::span<const char>);

MaybeError writeAllToChannel(SshChannel& ch, ChannelWrite write, std::span<const char> data) {
  while (!data.empty()) {
    const IoResult r = (ch.*write)(data);
    if (r.err) return r.err;
    if (r.n == 0) return util::Error("short write");
    data = data.subspan(r.n);
  }
  return std::nullopt;
}

// Client input to the child's standard input, until the input ends or cannot be delivered.
MaybeError copyInput(SshChannel& ch, int fd, std::span<char> buf) {
  for (;;) {
    const IoResult r = ch.Read(buf);
    if (r.n > 0) {
      if (auto err = writeAllToFd(fd, buf.first(r.n))) return err;
    }
    if (r.err) return r.err;
    if (r.n == 0) return std::nullopt;
  }
}

// Starts the input copy beside the caller. Its result does not decide the run: the copy
// normally ends only after the output has ended, when the client ends its input or the handler
// closes the channel. Fails only when the thread cannot be started.
MaybeError startInputCopy(std::shared_ptr<support::LoggingChannel> ch, util::UniqueFd stdinWriter) {
  auto copy = [ch = std::move(ch), fd = std::move(stdinWriter)]() mutable {
    // A child that stopped reading makes the write fail with EPIPE; the signal that comes with
    // it must not end the daemon. It stays pending on this thread and dies with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    auto buf = bufPool().Get();
    (void)copyInput(*ch, fd.Get(), buf.Bytes());
    fd.Reset();  // end of input for the child
  };
  try {
    std::thread(std::move(copy)).detach();
  } catch (const std::system_error& e) {
    return util::Error::Errno("start stdin copy", e.code().value());
  }
  return std::nullopt;
}

// One of the child's output streams, where its bytes go, and how its copy ended.
struct OutputCopy {
  util::UniqueFd fd;
  ChannelWrite write;
  BufPool::Lease buf;
  MaybeError result;
};

// Reads whichever output has data, so that a child that fills one pipe while the other is
// still open never stalls. A copy whose channel write fails closes its pipe, which the child
// then sees as a broken pipe; the other copy goes on.
void copyOutputs(SshChannel& ch, std::array<OutputCopy, 2>& copies) {
  auto open = [&] { return copies[0].fd.Valid() || copies[1].fd.Valid(); };
  while (open()) {
    std::array<pollfd, 2> fds{};
    for (std::size_t i = 0; i < copies.size(); ++i) fds[i] = {copies[i].fd.Get(), POLLIN, 0};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      const auto err = util::Error::Errno("poll", errno);
      for (auto& c : copies) {
        if (c.fd.Valid()) c.result = err;
        c.fd.Reset();
      }
      return;
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
      auto& c = copies[i];
      if (!c.fd.Valid() || fds[i].revents == 0) continue;
      auto buf = c.buf.Bytes();
      const ssize_t n = ::read(c.fd.Get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        c.result = writeAllToChannel(ch, c.write, buf.first(static_cast<std::size_t>(n)));
        if (c.result) c.fd.Reset();
        continue;
      }
      if (n < 0) c.result = util::Error::Errno("read", errno);
      c.fd.Reset();
    }
  }
}

}  // namespace

util::Result<int> startAndWait(const std::shared_ptr<support::LoggingChannel>& ch,
                               transport::SshRequest& req, const ProcessSpec& cmd) {
  auto in = makePipe();
  if (!in) return util::Fail(in.error(), "Failed cmd.StdinPipe");
  auto out = makePipe();
  if (!out) return util::Fail(out.error(), "Failed cmd.StdoutPipe");
  auto errPipe = makePipe();
  if (!errPipe) return util::Fail(errPipe.error(), "Failed cmd.StderrPipe");
  auto child = ChildProcess::Start(cmd, in->read.Get(), out->write.Get(), errPipe->write.Get());
  if (!child) return util::Fail(child.error(), "Failed cmd.Start");
  // The child has its own copies; ours would keep its output from ever ending.
  in->read.Reset();
  out->write.Reset();
  errPipe->write.Reset();

  (void)req.Reply(true, "");
  ch->Pid = child->Pid();

  const MaybeError inputErr = startInputCopy(ch, std::move(in->write));
  std::array<OutputCopy, 2> copies{
      OutputCopy{std::move(out->read), &SshChannel::Write, bufPool().Get(), std::nullopt},
      OutputCopy{std::move(errPipe->read), &SshChannel::WriteStderr, bufPool().Get(), std::nullopt},
  };
  copyOutputs(*ch, copies);
  // A failed copy is not hidden by a clean end of another one.
  const MaybeError copyErr = copies[0].result   ? copies[0].result
                             : copies[1].result ? copies[1].result
                                                : inputErr;

  // The group is signalled while the exited child still holds its id, then the child is reaped.
  child->WaitUntilExited();
  cleanUpProcessGroup(&*child);
  const auto status = child->Wait();
  if (copyErr) return std::unexpected(*copyErr);
  if (!status) return util::Fail(status.error(), "Failed cmd.Wait");
  return *status;
}

void cleanUpProcessGroup(ChildProcess* child) {
  if (child == nullptr) return;
  if (child->Pid() > 0) ::kill(-child->Pid(), SIGTERM);
  (void)child->Wait();
}

}  // namespace taskoro::sshd::handler::channel
