#pragma once
// Runs a prepared git process with its standard streams joined to the SSH channel: the client's
// data goes to its standard input, its standard output to the data stream and its standard
// error to the stderr stream. Nothing waits for it: the channel's event loop carries the
// streams and watches for the child's exit.

#include <sys/types.h>

#include <functional>
#include <memory>

#include "shared/util/error.hpp"
#include "sshd/handler/channel/process.hpp"
#include "sshd/handler/channel/process_groups.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::handler::channel {

// Gets a finished process's exit status (128 + n when signal n ended it), or the error of the
// channel or of the wait.
using ProcessEnded = std::function<void(util::Result<int>)>;

// Starts `cmd` (in `groups` while it runs), stores its process id in `pid` and acknowledges
// `req` once the process runs, then has the channel carry the streams. Once the outputs have
// ended and the process has exited, terminates what is left of its process group, reaps it and
// calls `ended` on a worker. Fails with the error of a pipe or of the start ("Failed cmd.Start:
// ..."): then `ended` is never called.
//
// The client's input may still flow to the process after `ended`, until the channel's input
// ends (at the latest when the channel is closed) or the process no longer takes input.
util::Result<void> startProcess(const std::shared_ptr<transport::SshChannel>& ch,
                                transport::SshRequest& req, const ProcessSpec& cmd,
                                ProcessGroups& groups, pid_t& pid, ProcessEnded ended);

// Sends SIGTERM to the process group that `child` leads, reaching whatever the child left
// running there, then waits for the child. Does nothing without a child.
void cleanUpProcessGroup(ChildProcess* child);

}  // namespace taskoro::sshd::handler::channel
