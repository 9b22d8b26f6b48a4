#pragma once
// How every request handler ends a channel: a message line and the exit status.

#include <cstdint>
#include <string_view>

#include "shared/util/error.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::handler::channel {

// Writes `msg` + "\r\n" (to the stderr stream, or to the data stream when `code` is 0 and `msg`
// is not empty), then sends "exit-status" with `code`. Fails only when the request could not
// be sent.
util::Result<void> sendExitRequest(transport::SshChannel& ch, std::uint8_t code,
                                   std::string_view msg);

}  // namespace taskoro::sshd::handler::channel
