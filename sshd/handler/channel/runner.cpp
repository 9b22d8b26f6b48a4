#include "sshd/handler/channel/runner.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "sshd/handler/channel/buf_pool.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

using transport::IoResult;
using transport::SshChannel;
using MaybeError = std::optional<util::Error>;

// The result of the copy that ended last, shared by the runner and the stdin copy thread.
class ErrorSlot {
 public:
  void Store(MaybeError err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  MaybeError Load() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  MaybeError err_;
};

util::Error systemError(const char* what, int err) {
  return util::Error::System(std::string(what) + ": " + std::generic_category().message(err), err);
}

MaybeError writeAllToFd(int fd, std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write |1", errno);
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

void startInputCopy(std::shared_ptr<support::LoggingChannel> ch, UniqueFd stdinWriter,
                    std::shared_ptr<ErrorSlot> slot) {
  auto copy = [ch = std::move(ch), fd = std::move(stdinWriter), slot]() mutable {
    // A child that stopped reading makes the write fail with EPIPE; the signal that comes with
    // it must not end the daemon. It stays pending on this thread and dies with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    auto buf = bufPool().Get();
    slot->Store(copyInput(*ch, fd.get(), buf.Bytes()));
    fd.reset();  // end of input for the child
  };
  try {
    std::thread(std::move(copy)).detach();
  } catch (const std::system_error& e) {
    slot->Store(systemError("start stdin copy", e.code().value()));
  }
}

// One of the child's output streams, where its bytes go, and how its copy ended.
struct OutputCopy {
  UniqueFd fd;
  ChannelWrite write;
  BufPool::Lease buf;
  MaybeError result;
};

// Reads whichever output has data, so that a child that fills one pipe while the other is
// still open never stalls. A copy whose channel write fails closes its pipe, which the child
// then sees as a broken pipe; the other copy goes on.
void copyOutputs(SshChannel& ch, std::array<OutputCopy, 2>& copies) {
  auto open = [&] { return copies[0].fd || copies[1].fd; };
  while (open()) {
    std::array<pollfd, 2> fds{};
    for (std::size_t i = 0; i < copies.size(); ++i) fds[i] = {copies[i].fd.get(), POLLIN, 0};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      const auto err = systemError("poll", errno);
      for (auto& c : copies) {
        if (c.fd) c.result = err;
        c.fd.reset();
      }
      return;
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
      auto& c = copies[i];
      if (!c.fd || fds[i].revents == 0) continue;
      auto buf = c.buf.Bytes();
      const ssize_t n = ::read(c.fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        c.result = writeAllToChannel(ch, c.write, buf.first(static_cast<std::size_t>(n)));
        if (c.result) c.fd.reset();
        continue;
      }
      if (n < 0) c.result = systemError("read", errno);
      c.fd.reset();
    }
  }
}

}  // namespace

util::Result<int> startAndWait(const std::shared_ptr<support::LoggingChannel>& ch,
                               transport::SshRequest& req, const ProcessSpec& cmd) {
  auto slot = std::make_shared<ErrorSlot>();
  auto in = makePipe();
  if (!in) return util::Fail(in.error(), "Failed cmd.StdinPipe");
  auto out = makePipe();
  if (!out) return util::Fail(out.error(), "Failed cmd.StdoutPipe");
  auto errPipe = makePipe();
  if (!errPipe) return util::Fail(errPipe.error(), "Failed cmd.StderrPipe");
  auto child = ChildProcess::Start(cmd, in->read.get(), out->write.get(), errPipe->write.get());
  if (!child) return util::Fail(child.error(), "Failed cmd.Start");
  // The child has its own copies; ours would keep its output from ever ending.
  in->read.reset();
  out->write.reset();
  errPipe->write.reset();

  (void)req.Reply(true, "");
  ch->Pid = child->Pid();

  startInputCopy(ch, std::move(in->write), slot);
  std::array<OutputCopy, 2> copies{
      OutputCopy{std::move(out->read), &SshChannel::Write, bufPool().Get(), std::nullopt},
      OutputCopy{std::move(errPipe->read), &SshChannel::WriteStderr, bufPool().Get(), std::nullopt},
  };
  copyOutputs(*ch, copies);
  // The output copies end after any earlier end of the input copy and replace its result; a
  // failed output copy is not hidden by a clean end of the other one.
  slot->Store(copies[0].result ? copies[0].result : copies[1].result);
  const MaybeError copyErr = slot->Load();

  auto status = child->Wait();
  cleanUpProcessGroup(&*child);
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
