#pragma once
// Hosted edition login: the SSH user name names the space, the client address must pass the
// space's allow list, and the key must belong to a user of the space.

#include <memory>

#include "shared/domain/model/model.hpp"
#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/server/handler.hpp"

namespace taskoro::sshd::handler::publickey {

// `Serve` must be called with the LoggingSSHConn of the authentication logging middleware.
server::PublicKeyHandlerPtr NewPublicKeyHandler(
    std::shared_ptr<logger::Logger> logger, std::shared_ptr<model::SpaceRepository> spaceQuery,
    std::shared_ptr<model::RemoteAddressRepository> remoteAddressQuery,
    std::shared_ptr<model::UserRepository> userQuery);

}  // namespace taskoro::sshd::handler::publickey
