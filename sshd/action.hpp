#pragma once
// What the application does with the parsed options.

#include "sshd/config/options.hpp"

namespace taskoro::sshd {

// Builds the configuration; returns the process's exit status.
int action(const config::ParsedOptions& options);

}  // namespace taskoro::sshd
