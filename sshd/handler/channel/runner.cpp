#include "sshd/handler/channel/runner.hpp"

#include <signal.h>

namespace taskoro::sshd::handler::channel {

util::Result<int> startAndWait(const std::shared_ptr<support::LoggingChannel>& ch,
                               transport::SshRequest& req, const ProcessSpec& cmd,
                               ProcessGroups& groups) {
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

  auto membership = groups.Add(child->Pid());
  (void)req.Reply(true, "");
  ch->Pid = child->Pid();

  const auto pumped = ch->Pump({.Stdin = std::move(in->write),
                                .Stdout = std::move(out->read),
                                .Stderr = std::move(errPipe->read)});

  // The group is signalled while the exited child still holds its id, then the child is reaped.
  child->WaitUntilExited();
  membership.reset();
  cleanUpProcessGroup(&*child);
  const auto status = child->Wait();
  if (pumped.err) return std::unexpected(*pumped.err);
  if (!status) return util::Fail(status.error(), "Failed cmd.Wait");
  return *status;
}

void cleanUpProcessGroup(ChildProcess* child) {
  if (child == nullptr) return;
  if (child->Pid() > 0) ::kill(-child->Pid(), SIGTERM);
  (void)child->Wait();
}

}  // namespace taskoro::sshd::handler::channel
