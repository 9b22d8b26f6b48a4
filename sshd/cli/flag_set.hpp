#pragma once
// Reading option values from the environment and the command line into a CommandLine.
// Our own parser, not CLI11: every option also reads a TASKORO_ variable, in the forms we accept.

#include <functional>
#include <map>
#include <span>
#include <string>

#include "shared/util/error.hpp"
#include "sshd/cli/flags.hpp"

namespace taskoro::sshd::cli {

// Environment variables by name.
using Environment = std::map<std::string, std::string, std::less<>>;

// Sets every option whose variable is set in `environment`, even to an empty text; fails on the
// first value that does not convert.
util::Result<void> applyEnvironment(const Environment& environment, config::ParsedOptions& options);

// Reads the options in `args` (the program name left out) over `line`, which already holds the
// defaults and the environment's values. Options take one or two dashes and their value after
// "=" or as the next argument; reading stops at the first argument that is not an option, or
// after "--". Each occurrence of a list option adds one element.
util::Result<void> parseArgs(std::span<const std::string> args, CommandLine& line);

}  // namespace taskoro::sshd::cli
