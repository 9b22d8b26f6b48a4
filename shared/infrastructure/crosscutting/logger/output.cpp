#include "shared/infrastructure/crosscutting/logger/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace taskoro::logger {

namespace {

// One write(2) in the usual case; a pipe or a signal may cut it short, so the rest follows.
util::Result<void> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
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
