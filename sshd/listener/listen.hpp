#pragma once
// The listening socket of the SSH service and the run of the server on it.

#include <cstdint>
#include <memory>

#include "shared/domain/model/config.hpp"
#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "shared/util/error.hpp"
#include "sshd/config/config.hpp"
#include "sshd/listener/graceful.hpp"
#include "sshd/listener/socket_listener.hpp"
#include "sshd/server/server.hpp"

namespace taskoro::sshd::listener {

// The listening socket handed over by a supervisor through SERVER_STARTER_PORT, or else a TCP
// socket of our own on `port` on every local address.
util::Result<std::unique_ptr<SocketListener>> createListener(std::int64_t port);

// Whether TCP `port` on 127.0.0.1 can be listened on right now.
bool isTCPPortAvailable(std::int64_t port);

// Obtains the socket, serves `srv` on it in a task of its own and waits for a termination
// signal; then shuts the server down gracefully, waiting at most app.ShutdownTimeout before
// `cut`. Fails only when no socket could be had.
util::Result<void> listenAndServeSSH(const std::shared_ptr<logger::Logger>& logger,
                                     const config::ApplicationConfig& app,
                                     const model::ConnLimiterConfig& limit,
                                     const std::shared_ptr<server::Server>& srv,
                                     const CutRunning& cut = {});

}  // namespace taskoro::sshd::listener
