#pragma once
// Sole owners of the libssh handles that the transport holds.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <memory>

// The post-quantum key exchanges came with 0.12; Debian 12's own headers (0.10) must not slip in
// ahead of the private build's.
#if LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 12, 0)
#error "libssh 0.12 or newer is needed: run scripts/build-libssh.sh"
#endif

namespace taskoro::sshd::transport {

struct SessionDeleter {
  void operator()(ssh_session s) const { ssh_free(s); }
};
struct BindDeleter {
  void operator()(ssh_bind b) const { ssh_bind_free(b); }
};
struct EventDeleter {
  void operator()(ssh_event e) const { ssh_event_free(e); }
};
struct KeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct MessageDeleter {
  void operator()(ssh_message m) const { ssh_message_free(m); }
};
struct ChannelDeleter {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};

using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;
using BindPtr = std::unique_ptr<ssh_bind_struct, BindDeleter>;
using EventPtr = std::unique_ptr<ssh_event_struct, EventDeleter>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;
using MessagePtr = std::unique_ptr<ssh_message_struct, MessageDeleter>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

}  // namespace taskoro::sshd::transport
