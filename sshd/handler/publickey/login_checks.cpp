/*
 * Holds the steps both public key handlers share: the address allow list, the key owner's lookup
 * by fingerprint, the permissions map, and decideLogin, which unwraps the logging connection, runs
 * the handler's decision and records its outcome.
 */
#include "sshd/handler/publickey/login_checks.hpp"

#include "sshd/handler/permissions.hpp"
#include "sshd/handler/publickey/fingerprint.hpp"

namespace taskoro::sshd::handler::publickey {

util::Result<void> isAllowedRemoteAddress(model::RemoteAddressRepository& remoteAddressQuery,
                                          model::SpaceId id, const std::string& clientIP) {
  auto list = remoteAddressQuery.FindBySpaceId(id);
  // A failed lookup is wrapped under ErrUnexpected with the repository's error attached, so it
  // differs from a plain refusal.
  if (!list) return util::Fail(list.error(), ErrUnexpected);
  if (list->empty()) return {};
  for (const auto& entry : *list) {
    if (entry.Contains(clientIP)) return {};
  }
  return util::Fail(ErrNotAllowedRemoteAddress);
}

util::Result<model::User> findUser(model::UserRepository& userQuery, model::SpaceId id,
                                   const transport::SshPublicKey& key) {
  // The key is matched by the colon-joined MD5 hex of its wire blob, and the lookup is given the
  // space id as well.
  auto user = userQuery.FindByFingerprint(id, fingerprintMD5(key.Blob));
  if (!user) return util::Fail(user.error(), ErrUnexpected);
  if (!*user) return util::Fail(ErrUserNotFound);
  return **user;
}

transport::SessionPermissions sessionPermissions(const support::LoggingSSHConn& conn,
                                                 const std::string& spaceKey,
                                                 const model::Space& space,
                                                 const model::User& user) {
  return {{
      {PermissionsKeySessionID, conn.SessionIDStr()},
      {PermissionsKeySpaceKey, spaceKey},
      {PermissionsKeySpaceID, space.ID.String()},
      {PermissionsKeyUserID, user.UserID},
      {PermissionsKeyRemoteAddr, conn.RemoteHost()},
  }};
}

util::Result<transport::SessionPermissions> decideLogin(
    transport::SshConnMetadata& conn,
    const std::function<util::Result<transport::SessionPermissions>(support::LoggingSSHConn&)>&
        decide) {
  auto* lconn = dynamic_cast<support::LoggingSSHConn*>(&conn);
  if (lconn == nullptr) {
    return util::Fail("public key handler installed without its logging middleware");
  }
  // decide runs synchronously here, so a caller's lambda capturing locals by reference stays
  // valid; the same result is returned after it is recorded.
  auto permissions = decide(*lconn);
  if (permissions) {
    lconn->SetAuthenticated(true);
  } else {
    lconn->SetError(permissions.error());
  }
  return permissions;
}

}  // namespace taskoro::sshd::handler::publickey
