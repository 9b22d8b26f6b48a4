/*
 * Enterprise public key login takes its space from GetOnlyOnce instead of from the SSH user name.
 * It then uses the shared login checks for the allow list and the key owner and builds the
 * permissions. Serve wraps decide in decideLogin, which records success or the first failure on
 * the logging connection.
 */
#include "sshd/handler/publickey/enterprise_public_key_handler.hpp"

#include "sshd/handler/publickey/login_checks.hpp"

namespace taskoro::sshd::handler::publickey {
namespace {

class enterprisePublicKeyHandler final : public server::PublicKeyHandler {
 public:
  enterprisePublicKeyHandler(std::shared_ptr<logger::Logger> logger,
                             std::shared_ptr<model::EnterpriseSpaceRepository> spaceQuery,
                             std::shared_ptr<model::RemoteAddressRepository> remoteAddressQuery,
                             std::shared_ptr<model::UserRepository> userQuery)
      : logger_(std::move(logger)),
        spaceQuery_(std::move(spaceQuery)),
        remoteAddressQuery_(std::move(remoteAddressQuery)),
        userQuery_(std::move(userQuery)) {}

  util::Result<transport::SessionPermissions> Serve(transport::SshConnMetadata& conn,
                                                    const transport::SshPublicKey& key) override {
    // key is captured by reference; that holds because decideLogin calls the lambda before Serve
    // returns.
    return decideLogin(conn, [&](support::LoggingSSHConn& lconn) { return decide(lconn, key); });
  }

 private:
  // Space, then address, then key; the SSH user name plays no part.
  util::Result<transport::SessionPermissions> decide(support::LoggingSSHConn& conn,
                                                     const transport::SshPublicKey& key) {
    auto space = findSpace();
    // Each step's error is returned unchanged, so the login's recorded error names the first check
    // that failed.
    if (!space) return std::unexpected(space.error());
    if (auto allowed = isAllowedRemoteAddress(*remoteAddressQuery_, space->ID, conn.RemoteHost());
        !allowed) {
      return std::unexpected(allowed.error());
    }
    auto user = findUser(*userQuery_, space->ID, key);
    if (!user) return std::unexpected(user.error());
    // The space key stored in the permissions comes from the space row, because the connection's
    // user name is never read here.
    return sessionPermissions(conn, space->SpaceKey, *space, *user);
  }

  // Read on every login, so that a change of the space row is seen at the next one.
  util::Result<model::Space> findSpace() {
    auto space = spaceQuery_->GetOnlyOnce();
    // A repository error is wrapped under ErrUnexpected with its cause kept. An empty result,
    // meaning no space row, becomes ErrSpaceNotFound and ends the login before any address or key
    // check.
    if (!space) return util::Fail(space.error(), ErrUnexpected);
    if (!*space) return util::Fail(ErrSpaceNotFound);
    return **space;
  }

  std::shared_ptr<logger::Logger> logger_;  // unused: the logging middleware writes the line
  std::shared_ptr<model::EnterpriseSpaceRepository> spaceQuery_;
  std::shared_ptr<model::RemoteAddressRepository> remoteAddressQuery_;
  std::shared_ptr<model::UserRepository> userQuery_;
};

}  // namespace

server::PublicKeyHandlerPtr NewEnterprisePublicKeyHandler(
    std::shared_ptr<logger::Logger> logger,
    std::shared_ptr<model::EnterpriseSpaceRepository> spaceQuery,
    std::shared_ptr<model::RemoteAddressRepository> remoteAddressQuery,
    std::shared_ptr<model::UserRepository> userQuery) {
  return std::make_shared<enterprisePublicKeyHandler>(std::move(logger), std::move(spaceQuery),
                                                      std::move(remoteAddressQuery),
                                                      std::move(userQuery));
}

}  // namespace taskoro::sshd::handler::publickey
