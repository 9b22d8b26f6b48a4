/*
 * Reads a PROXY header off a socket with poll and recv. After each read it asks Parse how many
 * more bytes it needs, so no byte after the header is ever consumed. Version 2 bytes beyond the
 * parsed part are read and dropped. All reads share one deadline.
 */
#include "sshd/proxyproto/reader.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace taskoro::sshd::proxyproto {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kClosedBeforeHeader = "connection closed before a PROXY header";
constexpr const char* kClosedWithinHeader = "connection closed within the PROXY header";

// Reads exactly `size` bytes into `out`, waiting for each piece no later than `deadline`.
// `first`: these are the connection's first bytes.
util::Result<void> readExactly(int fd, unsigned char* out, std::size_t size,
                               Clock::time_point deadline, bool first = false) {
  while (size > 0) {
    // Rounding up keeps, for example, 0.3 ms left as a 1 ms poll instead of a 0 that would fail
    // while time still remains.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return util::Fail("no complete PROXY header in time");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return std::unexpected(util::Error::Errno("poll", errno));
    // A timeout or EINTR loops back, where the deadline is checked again.
    if (ready <= 0) continue;
    const auto n = ::recv(fd, out, size, 0);
    // EOF counts as before the header only if no byte of the connection has come yet.
    if (n == 0) return util::Fail(first ? kClosedBeforeHeader : kClosedWithinHeader);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(util::Error::Errno("recv", errno));
    }
    out += n;
    size -= static_cast<std::size_t>(n);
    first = false;
  }
  return {};
}

// Reads and drops `size` bytes (a version 2 header's TLVs).
util::Result<void> skip(int fd, std::size_t size, Clock::time_point deadline) {
  std::array<unsigned char, 512> scratch;
  while (size > 0) {
    const std::size_t n = std::min(size, scratch.size());
    if (auto read = readExactly(fd, scratch.data(), n, deadline); !read) return read;
    size -= n;
  }
  return {};
}

}  // namespace

util::Result<Header> ReadHeader(int fd, Clock::time_point deadline) {
  std::array<unsigned char, kMaxParsedLength> buf;
  std::size_t have = 0;
  for (;;) {
    auto parsed = Parse(std::span(buf.data(), have));
    if (auto* invalid = std::get_if<Invalid>(&parsed)) return util::Fail(invalid->reason);
    if (auto* complete = std::get_if<Complete>(&parsed)) {
      // Example: version 2 over IPv4 with 4 TLV bytes parses 28 bytes (15, then 1, then 12)
      // against a length of 32, so 4 bytes are skipped; for version 1 this is 0.
      if (auto skipped = skip(fd, complete->length - have, deadline); !skipped) {
        return std::unexpected(skipped.error());
      }
      return std::move(complete->header);
    }
    const std::size_t more = std::get<NeedMore>(parsed).bytes;
    // Keeps reads within kMaxParsedLength.
    if (more > buf.size() - have) return util::Fail("PROXY header parser asked beyond its bound");
    if (auto read = readExactly(fd, buf.data() + have, more, deadline, have == 0); !read) {
      return std::unexpected(read.error());
    }
    have += more;
  }
}

// True only for a reset or an EOF before any byte; a closed half-header or a timeout stays a
// failure.
bool IsPeerGone(const util::Error& err) {
  return err.sysErrno() == ECONNRESET ||
         (err.cause() == nullptr && err.message() == kClosedBeforeHeader);
}

}  // namespace taskoro::sshd::proxyproto
