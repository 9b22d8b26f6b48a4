/*
 * Finds the socket the SSH daemon serves on and runs the server over it. createListener takes the
 * descriptors passed in SERVER_STARTER_PORT when every entry carries one, and otherwise binds its
 * own TCP port. listenAndServeSSH wraps TCP sockets in the keep-alive listener, serves in a
 * separate thread and then blocks in graceful until shutdown ends.
 */
#include "sshd/listener/listen.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/util/text.hpp"
#include "sshd/listener/graceful.hpp"
#include "sshd/listener/keepalive.hpp"

namespace taskoro::sshd::listener {
namespace {

// An unsigned decimal descriptor number.
util::Result<int> parseDescriptor(std::string_view text) {
  int fd = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // Out of range is checked before anything else, so "99999999999" reports range rather than
  // syntax.
  if (ec == std::errc::result_out_of_range) {
    return util::Fail(fmt::format("parsing \"{}\": value out of range", text));
  }
  // from_chars accepts a leading minus, so "-1" is refused here; "3x" fails because parsing stops
  // before the end, and an empty text gives an error code.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || text[0] == '-') {
    return util::Fail(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  return fd;
}

// The descriptors of SERVER_STARTER_PORT ("addr=fd;addr=fd"), or nothing when an entry
// without "=" says to open our own socket.
util::Result<std::vector<int>> starterDescriptors() {
  const char* env = std::getenv("SERVER_STARTER_PORT");
  std::vector<int> fds;
  for (auto entry : util::Split(env != nullptr ? env : "", ';')) {
    auto parts = util::Split(entry, '=');
    // One entry without "=" discards every descriptor already parsed; the empty result tells
    // createListener to bind its own port.
    if (parts.size() < 2) return std::vector<int>{};
    auto fd = parseDescriptor(util::Trim(parts[1]));
    if (!fd) {
      return util::Fail(fd.error(), fmt::format("failed to parse '{}' as listen target", entry));
    }
    fds.push_back(*fd);
  }
  return fds;
}

}  // namespace

util::Result<std::unique_ptr<SocketListener>> createListener(std::int64_t port) {
  auto fds = starterDescriptors();
  if (!fds) return std::unexpected(fds.error());
  if (fds->empty()) {
    // The port arrives as a 64-bit number, so it is range-checked before narrowing to 16 bits.
    if (port < 0 || port > 65535)
      return util::Fail(fmt::format("listen tcp :{}: invalid port", port));
    return SocketListener::ListenTCP("", static_cast<std::uint16_t>(port));
  }

  // Only the first socket is served; the others are checked and stay open as the supervisor
  // handed them over, but git and its hooks must not inherit them.
  for (auto checked = fds->begin(); checked != fds->end(); ++checked) {
    if (auto kind = SocketListener::KindOf(*checked); !kind) {
      // The start fails: the sockets taken before the unusable one are given up with it.
      std::for_each(fds->begin(), checked, ::close);
      return std::unexpected(kind.error());
    }
    ::fcntl(*checked, F_SETFD, FD_CLOEXEC);
  }
  // FromFd checks the first descriptor again and makes it non-blocking; the other descriptors are
  // not closed here.
  return SocketListener::FromFd(fds->front());
}

bool isTCPPortAvailable(std::int64_t port) {
  if (port < 0 || port > 65535) return false;
  // The probe listener is destroyed at once, and its destructor closes the socket again.
  return SocketListener::ListenTCP("127.0.0.1", static_cast<std::uint16_t>(port)).has_value();
}

util::Result<void> listenAndServeSSH(const std::shared_ptr<logger::Logger>& logger,
                                     const config::ApplicationConfig& app,
                                     const model::ConnLimiterConfig& limit,
                                     const std::shared_ptr<server::Server>& srv,
                                     const CutRunning& cut) {
  auto created = createListener(app.Port);
  if (!created) {
    logger->Errorw("Failed to listen tcp", "error", created.error().what());
    return util::Fail(created.error(), "Failed to listen tcp");
  }
  std::shared_ptr<server::Listener> ln;
  if ((*created)->network() == Network::TCP) {
    logger->Info("enable tcp keepalive");
    ln = std::make_shared<tcpKeepAliveListener>(std::move(*created), logger);
  } else {
    logger->Info("disabled tcp keepalive");
    ln = std::move(*created);
  }

  // app and limit are captured by reference; that holds because the jthread joins when this
  // function returns, after graceful has finished.
  std::jthread serveTask([logger, &app, &limit, srv, ln] {
    auto limitText = limit.Enabled ? fmt::format("enabled conn limit: {}", limit.String())
                                   : fmt::format("disabled conn limit {}", limit.String());
    logger->Infof("Start server on port: {}, {}", app.Port, limitText);
    // An error that only says the server was closed is the normal end of a shutdown and is not
    // logged.
    if (auto served = srv->Serve(ln); !served && !server::IsErrServerClosed(served.error())) {
      logger->Errorf("Failed to exit serve: {}", served.error().what());
    }
  });

  return graceful(*logger, *srv, app.ShutdownTimeout, cut);
}

}  // namespace taskoro::sshd::listener
