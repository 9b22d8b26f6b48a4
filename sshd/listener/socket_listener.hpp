#pragma once
// The listening sockets the daemon serves on: TCP or Unix, opened here or inherited.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "shared/util/error.hpp"
#include "shared/util/unique_fd.hpp"
#include "sshd/server/listener.hpp"

namespace taskoro::sshd::listener {

enum class Network { TCP, Unix };

// A listening stream socket of either kind, over a descriptor it owns.
class SocketListener final : public server::Listener {
 public:
  // The kind of `fd`, which must be a listening TCP or Unix stream socket.
  static util::Result<Network> KindOf(int fd);
  // Adopts `fd`, which must be a listening stream socket; its kind follows the socket itself.
  // On failure `fd` is left open.
  static util::Result<std::unique_ptr<SocketListener>> FromFd(int fd);
  // Listens on TCP `host`:`port`; an empty host means every local address, IPv4 and IPv6.
  static util::Result<std::unique_ptr<SocketListener>> ListenTCP(const std::string& host,
                                                                 std::uint16_t port);

  ~SocketListener() override;

  util::Result<util::UniqueFd> Accept() override;
  util::Result<void> Close() override;
  std::string Addr() const override { return addr_; }
  Network network() const { return network_; }

 private:
  SocketListener(util::UniqueFd fd, util::UniqueFd wake, Network network);
  util::Error acceptError(const std::string& what, int err) const;

  util::UniqueFd fd_;
  util::UniqueFd wake_;  // eventfd that wakes blocked accepts on Close
  Network network_;
  std::string addr_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int accepting_ = 0;  // Accept calls between their check of closed_ and their return
};

}  // namespace taskoro::sshd::listener
