#pragma once
// Ending a session with a disconnect message that the client actually reads.

#include "sshd/transport/handles.hpp"

namespace taskoro::sshd::transport {

// Sends SSH_MSG_DISCONNECT with `text` and closes the socket; returns within about a second.
void Disconnect(ssh_session s, const char* text);

}  // namespace taskoro::sshd::transport
