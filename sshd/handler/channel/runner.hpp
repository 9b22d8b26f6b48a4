#pragma once
// Runs a prepared git process with its standard streams joined to the SSH channel: the client's
// data goes to its standard input, its standard output to the data stream and its standard
// error to the stderr stream.

#include <memory>

#include "shared/util/error.hpp"
#include "sshd/handler/channel/process.hpp"
#include "sshd/support/logging_channel.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::handler::channel {

// Starts `cmd`, acknowledges `req` once the process runs, records its `Pid`, copies the streams
// until the process's output ends, waits for it and terminates what is left of its process
// group. Returns the process's exit status (128 + n when signal n ended it), or the error of a
// pipe, of the start ("Failed cmd.Start: ...") or of a copy.
//
// The copy of the client's input runs on a thread of its own that may outlive this call: it
// ends when the channel's input ends (at the latest when the channel is closed) or when the
// process no longer takes input.
util::Result<int> startAndWait(const std::shared_ptr<support::LoggingChannel>& ch,
                               transport::SshRequest& req, const ProcessSpec& cmd);

// Sends SIGTERM to the process group that `child` leads, reaching whatever the child left
// running there, then waits for the child. Does nothing without a child.
void cleanUpProcessGroup(ChildProcess* child);

}  // namespace taskoro::sshd::handler::channel
