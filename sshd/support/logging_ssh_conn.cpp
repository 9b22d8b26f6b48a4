/*
 * Implements the wrapper's address split and two derived log fields: the session identifier as
 * hex, and the negotiated key exchange read from the transport's handshake state.
 */
#include "sshd/support/logging_ssh_conn.hpp"

#include <fmt/format.h>

#include "shared/util/hex.hpp"

namespace taskoro::sshd::support {

std::pair<std::string, std::string> splitHostPort(const std::string& remoteAddr) {
  // The last colon separates the port, so "[::1]:22" gives "[::1]" and "22" before the brackets
  // come off, leaving host "::1".
  const auto lastColon = remoteAddr.rfind(':');
  if (lastColon == std::string::npos) return {remoteAddr, ""};
  std::string host = remoteAddr.substr(0, lastColon);
  std::string port = remoteAddr.substr(lastColon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return {};
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string::npos) return {};
  } else if (host.find_first_of(":[]") != std::string::npos) {
    // An IPv6 address without brackets, or a bracket out of place.
    return {};
  }
  if (port.find_first_of("[]") != std::string::npos) return {};
  return {host, port};
}

std::string LoggingSSHConn::SessionIDStr() const { return util::HexString(SessionID()); }

std::string LoggingSSHConn::Kex() const {
  // Names the missing step in the warning and yields the empty name that Kex returns.
  const auto warn = [this](const char* level) {
    logger_->Warnw("FailedReflectionKex", "error",
                   fmt::format("Failed reflection kex value from {}", level), "session_id",
                   SessionIDStr());
    return std::string();
  };
  const auto handshake = conn_.Handshake();
  if (!handshake) return warn("handshake state");
  if (!handshake->Algorithms) return warn("negotiated algorithms");
  return handshake->Algorithms->Kex;
}

}  // namespace taskoro::sshd::support
