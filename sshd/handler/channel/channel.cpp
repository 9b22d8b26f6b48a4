/*
 * Writes the closing message and sends the exit-status request that together end an exec channel.
 */
#include "sshd/handler/channel/channel.hpp"

#include <fmt/format.h>

#include <string>

namespace taskoro::sshd::handler::channel {
namespace {

constexpr char kExitStatus[] = "exit-status";

}  // namespace

util::Result<void> sendExitRequest(transport::SshChannel& ch, std::uint8_t code,
                                   std::string_view msg) {
  const std::string line = std::string(msg) + "\r\n";
  // Write failures are ignored; only a failed exit-status request is reported.
  if (code != 0 || msg.empty()) {
    (void)ch.WriteStderr(line);
  } else {
    (void)ch.Write(line);
  }
  // RFC 4254 section 6.10: the status as a 32-bit big-endian integer.
  const char payload[4] = {0, 0, 0, static_cast<char>(code)};
  // want_reply is false, so the call does not wait for an answer from the client.
  if (auto sent = ch.SendRequest(kExitStatus, false, std::string_view(payload, sizeof payload));
      !sent) {
    return util::Fail(sent.error(), fmt::format("Failed SendRequest ({})", kExitStatus));
  }
  return {};
}

}  // namespace taskoro::sshd::handler::channel
