#pragma once
// Conversions of option values from their text, with the parser's wording of each failure.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/util/cidr.hpp"
#include "shared/util/error.hpp"
#include "sshd/config/options.hpp"

namespace taskoro::sshd::cli {

// A signed 64-bit integer: decimal, or with the prefix 0x (base 16), 0o or a leading 0
// (base 8), or 0b (base 2), after an optional sign.
util::Result<std::int64_t> parseInt(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
util::Result<bool> parseBool(std::string_view text);

// OpenSSH's MaxStartups form "start:rate:full" with 1 <= start <= full and 1 <= rate <= 100, or
// one number n, which stands for "n:100:n".
util::Result<config::StartupLimits> parseStartupLimits(std::string_view text);
std::string formatStartupLimits(const config::StartupLimits& limits);

// A comma list of algorithm names ("a,b,c"), each trimmed of white space; neither the list nor a
// name may be empty.
util::Result<config::AlgorithmList> parseAlgorithmList(std::string_view text);
std::string formatAlgorithmList(const config::AlgorithmList& list);

// The elements of a list variable: split at every comma, each piece trimmed of white space.
std::vector<std::string> splitList(std::string_view text);

// Networks in CIDR notation, as a list variable gives them; empty text is no network, and every
// piece must be a network.
util::Result<std::vector<util::Cidr>> parseNetworks(std::string_view text);

}  // namespace taskoro::sshd::cli
