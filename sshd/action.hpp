#pragma once
// What the application does with the parsed options: build, serve, stop.

#include "sshd/config/options.hpp"

namespace taskoro::sshd {

// Builds every component, serves SSH (and, in the hosted edition, the monitoring endpoint)
// until a termination signal has been handled. Returns the process's exit status: 2 when the
// components cannot be built, 1 when no listening socket could be had, 0 otherwise; every
// thread it started has ended by then. Connections that outlive the cut at the end of a stop
// end the process at once instead (see sshd/action.cpp).
int action(const config::ParsedOptions& options);

}  // namespace taskoro::sshd
