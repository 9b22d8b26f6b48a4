#include "sshd/handler/channel/git_protocol.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

// Not std::isalnum: the locale must not widen what reaches git's environment.
bool itemChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '=' ||
         c == '.' || c == '_' || c == '-';
}

}  // namespace

bool validGitProtocol(std::string_view value) {
  if (value.size() > MaxGitProtocolSize) return false;
  bool itemEmpty = true;
  for (const char c : value) {
    if (c == ':') {
      if (itemEmpty) return false;
      itemEmpty = true;
    } else if (itemChar(c)) {
      itemEmpty = false;
    } else {
      return false;
    }
  }
  return !itemEmpty;
}

}  // namespace taskoro::sshd::handler::channel
