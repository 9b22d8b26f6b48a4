#pragma once
// The steps that both public key handlers share once they know the space: the client address
// allow list, the key's owner, the session permissions, and recording the outcome on the
// logging wrapper.

#include <functional>
#include <string>

#include "shared/domain/model/model.hpp"
#include "sshd/server/handler.hpp"
#include "sshd/support/logging_ssh_conn.hpp"

namespace taskoro::sshd::handler::publickey {

inline constexpr char ErrUnexpected[] = "unexpected error";
inline constexpr char ErrSpaceNotFound[] = "space not found";
inline constexpr char ErrNotAllowedRemoteAddress[] = "not allowed remote address";
inline constexpr char ErrUserNotFound[] = "user not found";

// No error when `clientIP` may connect to the space: its allow list is empty or one entry
// admits the address.
util::Result<void> isAllowedRemoteAddress(model::RemoteAddressRepository& remoteAddressQuery,
                                          model::SpaceId id, const std::string& clientIP);

// The user of the space who registered `key`.
util::Result<model::User> findUser(model::UserRepository& userQuery, model::SpaceId id,
                                   const transport::SshPublicKey& key);

// The permissions of a login of `user` into `space`, under the space key `spaceKey`.
transport::SessionPermissions sessionPermissions(const support::LoggingSSHConn& conn,
                                                 const std::string& spaceKey,
                                                 const model::Space& space,
                                                 const model::User& user);

// Runs `decide` on the logging wrapper that `conn` must be and records its outcome there
// (authenticated, or the error). Without the wrapper the handler was installed without its
// middleware; the login is then refused.
util::Result<transport::SessionPermissions> decideLogin(
    transport::SshConnMetadata& conn,
    const std::function<util::Result<transport::SessionPermissions>(support::LoggingSSHConn&)>&
        decide);

}  // namespace taskoro::sshd::handler::publickey
