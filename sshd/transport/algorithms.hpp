#pragma once
// Checks a configuration's algorithm names against what the SSH library can negotiate, so that a
// name it does not know stops the start instead of being dropped from the offer unseen.

#include <string>
#include <vector>

#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::transport {

// Fails, naming the unknown ones and the known ones, unless libssh can negotiate every key
// exchange of `names` and the list is not empty.
Result<void> CheckKeyExchanges(const std::vector<std::string>& names);

}  // namespace taskoro::sshd::transport
