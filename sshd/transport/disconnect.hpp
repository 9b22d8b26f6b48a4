#pragma once
// Ending a session with a disconnect message that the client actually reads, without waiting:
// the caller runs on an event loop.

#include "shared/util/unique_fd.hpp"
#include "sshd/runtime/event_loop.hpp"
#include "sshd/transport/handles.hpp"

namespace taskoro::sshd::transport {

// Sends SSH_MSG_DISCONNECT with `text` and closes the session's socket. Returns a duplicate of
// the socket, already shut for writing: a socket closed with unread input (the client's next
// request) sends a reset, which makes the client drop the disconnect unread, so the caller
// drains it (Linger) before it closes.
util::UniqueFd Disconnect(ssh_session s, const char* text);

// Reads and drops what the peer still sends on `fd` until it closes, or a second has passed.
void Linger(runtime::EventLoop& loop, util::UniqueFd fd);

}  // namespace taskoro::sshd::transport
