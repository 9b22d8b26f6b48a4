#pragma once
// Loopback sockets for tests: listening sockets as a supervisor hands them down, client
// connections, and probes of a port.

#include <cstdint>
#include <string>

#include "shared/util/unique_fd.hpp"

namespace taskoro::testing {

using util::UniqueFd;

// A TCP socket listening on 127.0.0.1:port; port 0 lets the kernel choose (PortOf tells which).
// Code under test that takes a socket gets one of these: unlike a port number picked in advance,
// no other test can take it in between.
UniqueFd ListeningTCP(int port = 0);
// A Unix domain socket listening at `path`.
UniqueFd ListeningUnix(const std::string& path);
// The local port of the socket `fd`.
std::uint16_t PortOf(int fd);

// A port on 127.0.0.1 that nobody listened on a moment ago, for code under test that must bind
// the number itself (its own port option, the monitoring endpoint, HAProxy's frontends). Another
// test can still take it before that code binds it, so prefer ListeningTCP wherever the code
// takes a socket.
int GuessFreePort();

// Connects to 127.0.0.1:`port`; an invalid descriptor and errno on failure.
UniqueFd ConnectTCP(std::uint16_t port);
UniqueFd ConnectUnix(const std::string& path);

// Whether something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(int port);

// Whether something listens on 127.0.0.1:port, found without connecting to it (a connection
// would reach whatever is behind a balancer listening there).
bool PortListened(int port);

}  // namespace taskoro::testing
