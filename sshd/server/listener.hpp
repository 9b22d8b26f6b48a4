#pragma once
// A listening socket as the accept loop sees it; sshd/listener/ has the sockets themselves.

#include <string>

#include "shared/util/error.hpp"
#include "shared/util/unique_fd.hpp"

namespace taskoro::sshd::server {

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection. A failed system call carries its errno, so that the
  // accept loop can tell temporary failures from fatal ones.
  virtual util::Result<util::UniqueFd> Accept() = 0;
  // Stops listening; an Accept blocked in another thread returns with an error.
  virtual util::Result<void> Close() = 0;
  // The local address, "[::]:2222", "127.0.0.1:5000" or a socket path.
  virtual std::string Addr() const = 0;
};

}  // namespace taskoro::sshd::server
