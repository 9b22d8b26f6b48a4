#pragma once
// Sole owners of the libssh handles and descriptors that the transport holds.

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <unistd.h>

#include <memory>
#include <utility>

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

// Sole owner of a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace taskoro::sshd::transport
