#include "sshd/handler/channel/channel.hpp"

#include <string>

namespace taskoro::sshd::handler::channel {

util::Result<void> sendExitRequest(transport::SshChannel& ch, std::uint8_t code,
                                   std::string_view msg) {
  const std::string line = std::string(msg) + "\r\n";
  if (code != 0 || msg.empty()) {
    ch.WriteStderr(line);
  } else {
    ch.Write(line);
  }
  const char payload[4] = {0, 0, 0, static_cast<char>(code)};
  if (auto sent = ch.SendRequest("exit-status", false, std::string_view(payload, sizeof payload));
      !sent) {
    return util::Fail(sent.error(), "Failed SendRequest (exit-status)");
  }
  return {};
}

}  // namespace taskoro::sshd::handler::channel
