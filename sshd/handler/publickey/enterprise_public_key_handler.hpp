#pragma once
// Enterprise edition login: the installation's only space, whatever the SSH user name; then the
// same address and key checks as the hosted edition.

#include <memory>

#include "shared/domain/model/model.hpp"
#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "sshd/server/handler.hpp"

namespace taskoro::sshd::handler::publickey {

// `Serve` must be called with the LoggingSSHConn of the authentication logging middleware.
server::PublicKeyHandlerPtr NewEnterprisePublicKeyHandler(
    std::shared_ptr<logger::Logger> logger,
    std::shared_ptr<model::EnterpriseSpaceRepository> spaceQuery,
    std::shared_ptr<model::RemoteAddressRepository> remoteAddressQuery,
    std::shared_ptr<model::UserRepository> userQuery);

}  // namespace taskoro::sshd::handler::publickey
