#include "sshd/transport/disconnect.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/util/unique_fd.hpp"

namespace taskoro::sshd::transport {

// Sends a disconnect with `text` and closes the socket so that the client reads it.
void Disconnect(ssh_session s, const char* text) {
  const int fd = ssh_get_fd(s);
  // libssh writes only once a poll saw the socket writable, and ssh_disconnect closes the
  // socket right after queueing its packet: flush what is queued and let libssh see the
  // socket writable first (each ssh_message_get runs one poll), or the packet is lost.
  for (int i = 0; i < 20 && (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0; ++i) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 50);
    MessagePtr ignored(ssh_message_get(s));
  }
  MessagePtr ignored(ssh_message_get(s));
  // A socket closed with unread input (the client's next request) sends a reset, which makes
  // the client drop the disconnect unread: keep it open until the input is drained.
  util::UniqueFd keep(::dup(fd));
  // libssh sends its own reason code (11, by application) with this text.
  ssh_session_set_disconnect_message(s, text);
  ssh_disconnect(s);
  if (!keep.Valid()) return;
  ::shutdown(keep.Get(), SHUT_WR);
  char sink[4096];
  pollfd p{keep.Get(), POLLIN, 0};
  for (int i = 0; i < 10 && ::poll(&p, 1, 100) > 0; ++i) {
    if (::read(keep.Get(), sink, sizeof sink) <= 0) break;
  }
}

}  // namespace taskoro::sshd::transport
