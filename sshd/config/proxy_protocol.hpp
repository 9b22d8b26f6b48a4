#pragma once
// The balancers that may name the client of a connection in a PROXY header.

#include <optional>
#include <vector>

#include "shared/util/cidr.hpp"
#include "shared/util/error.hpp"
#include "sshd/config/options.hpp"

namespace taskoro::sshd::config {

// The networks of --proxy-protocol-from when --proxy-protocol is on, nullopt when it is off.
// Every entry is an IP address or a network "address/prefix" as util::Cidr::Parse reads it
// (empty entries are skipped); the list is checked even when the switch is off and must not be
// empty when it is on.
util::Result<std::optional<std::vector<util::Cidr>>> ProxyProtocolBalancers(
    const ParsedOptions& options);

}  // namespace taskoro::sshd::config
