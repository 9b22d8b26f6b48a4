#include "sshd/handler/channel/runner.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace taskoro::sshd::handler::channel {
namespace {

// A descriptor that becomes readable once `pid` has exited; invalid where the kernel has none.
util::UniqueFd openPidfd(pid_t pid) {
  return util::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace

util::Result<void> startProcess(const std::shared_ptr<transport::SshChannel>& ch,
                                transport::SshRequest& req, const ProcessSpec& cmd,
                                ProcessGroups& groups, pid_t& pid, ProcessEnded ended) {
  auto in = makePipe();
  if (!in) return util::Fail(in.error(), "Failed cmd.StdinPipe");
  auto out = makePipe();
  if (!out) return util::Fail(out.error(), "Failed cmd.StdoutPipe");
  auto errPipe = makePipe();
  if (!errPipe) return util::Fail(errPipe.error(), "Failed cmd.StderrPipe");
  auto started = ChildProcess::Start(cmd, in->read.Get(), out->write.Get(), errPipe->write.Get());
  if (!started) return util::Fail(started.error(), "Failed cmd.Start");
  // The child has its own copies; ours would keep its output from ever ending.
  in->read.Reset();
  out->write.Reset();
  errPipe->write.Reset();

  auto child = std::make_shared<ChildProcess>(std::move(*started));
  pid = child->Pid();
  std::shared_ptr<ProcessGroups::Membership> membership = groups.Add(pid);
  (void)req.Reply(true, "");

  ch->Pump({.Stdin = std::move(in->write),
            .Stdout = std::move(out->read),
            .Stderr = std::move(errPipe->read),
            .Exited = openPidfd(pid)},
           [child, membership = std::move(membership),
            ended = std::move(ended)](transport::IoResult pumped) mutable {
             // The group is signalled while the child still holds its id, then the child is
             // reaped. With a pidfd the child has exited already; one whose channel went and
             // that did not finish in its grace is not waited for.
             if (!pumped.err) child->WaitUntilExited();
             membership.reset();
             cleanUpProcessGroup(child.get());
             const auto status = child->Wait();
             if (pumped.err) return ended(std::unexpected(*pumped.err));
             if (!status) return ended(util::Fail(status.error(), "Failed cmd.Wait"));
             ended(*status);
           });
  return {};
}

void cleanUpProcessGroup(ChildProcess* child) {
  if (child == nullptr) return;
  if (child->Pid() > 0) ::kill(-child->Pid(), SIGTERM);
  (void)child->Wait();
}

}  // namespace taskoro::sshd::handler::channel
