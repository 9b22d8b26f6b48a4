#include "shared/infrastructure/crosscutting/logger/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace taskoro::logger {

namespace {

// Waits until `fd` takes data again. Standard error is shared with whoever started the daemon,
// and another process on the same pipe or terminal (an ssh client, a supervisor) may have made
// it non-blocking for all of them.
bool awaitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// One write(2) in the usual case. A pipe or a signal may cut it short, and a non-blocking
// descriptor may refuse it for a while: the rest follows, so that a line is never left half
// written with the next one glued to its head.
util::Result<void> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if ((error == EAGAIN || error == EWOULDBLOCK) && awaitWritable(fd)) continue;
      return std::unexpected(util::Error::Errno("write", error));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

util::Result<void> LockedOutput::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  return writeAll(lineFd_, line);
}

void LockedOutput::Report(std::string_view text) {
  std::lock_guard lock(mu_);
  (void)writeAll(errorFd_, text);
  (void)::fsync(errorFd_);
}

void LockedOutput::Sync() { (void)::fsync(lineFd_); }

}  // namespace taskoro::logger
