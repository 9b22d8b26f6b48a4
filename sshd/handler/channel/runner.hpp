#pragma once
// Runs a prepared git process with its standard streams joined to the SSH channel: the client's
// data goes to its standard input, its standard output to the data stream and its standard
// error to the stderr stream.

#include <memory>

#include "shared/util/error.hpp"
#include "sshd/handler/channel/process.hpp"
#include "sshd/handler/channel/process_groups.hpp"
#include "sshd/support/logging_channel.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::handler::channel {

// Starts `cmd` (in `groups` while it runs), acknowledges `req` once the process runs, records its
// `Pid`, has the channel carry the streams until the process's outputs end, waits for it and
// terminates what is left of its process group. Returns the process's exit status (128 + n when
// signal n ended it), or the error of a pipe, of the start ("Failed cmd.Start: ...") or of the
// channel.
//
// The client's input may still flow to the process after this call, until the channel's input
// ends (at the latest when the channel is closed) or the process no longer takes input.
util::Result<int> startAndWait(const std::shared_ptr<support::LoggingChannel>& ch,
                               transport::SshRequest& req, const ProcessSpec& cmd,
                               ProcessGroups& groups);

// Sends SIGTERM to the process group that `child` leads, reaching whatever the child left
// running there, then waits for the child. Does nothing without a child.
void cleanUpProcessGroup(ChildProcess* child);

}  // namespace taskoro::sshd::handler::channel
