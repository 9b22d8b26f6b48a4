/*
 * Hosted public key login treats the SSH user name as the space key. It runs the space lookup, the
 * shared allow list check and the key owner lookup in that order, then builds the permissions.
 * Serve routes this through decideLogin so the logging connection records the outcome.
 */
#include "sshd/handler/publickey/public_key_handler.hpp"

#include "sshd/handler/publickey/login_checks.hpp"

namespace taskoro::sshd::handler::publickey {
namespace {

class publicKeyHandler final : public server::PublicKeyHandler {
 public:
  publicKeyHandler(std::shared_ptr<logger::Logger> logger,
                   std::shared_ptr<model::SpaceRepository> spaceQuery,
                   std::shared_ptr<model::RemoteAddressRepository> remoteAddressQuery,
                   std::shared_ptr<model::UserRepository> userQuery)
      : logger_(std::move(logger)),
        spaceQuery_(std::move(spaceQuery)),
        remoteAddressQuery_(std::move(remoteAddressQuery)),
        userQuery_(std::move(userQuery)) {}

  util::Result<transport::SessionPermissions> Serve(transport::SshConnMetadata& conn,
                                                    const transport::SshPublicKey& key) override {
    // key and this are captured by reference; decideLogin calls the lambda before returning, so
    // both are still alive.
    return decideLogin(conn, [&](support::LoggingSSHConn& lconn) { return decide(lconn, key); });
  }

 private:
  // Space, then address, then key; the first failure ends the checks.
  util::Result<transport::SessionPermissions> decide(support::LoggingSSHConn& conn,
                                                     const transport::SshPublicKey& key) {
    // The user name is read once and used both for the lookup and, unchanged, as the space key
    // placed in the permissions.
    const std::string spaceKey = conn.User();
    auto space = findSpace(spaceKey);
    if (!space) return std::unexpected(space.error());
    if (auto allowed = isAllowedRemoteAddress(*remoteAddressQuery_, space->ID, conn.RemoteHost());
        !allowed) {
      return std::unexpected(allowed.error());
    }
    auto user = findUser(*userQuery_, space->ID, key);
    if (!user) return std::unexpected(user.error());
    return sessionPermissions(conn, spaceKey, *space, *user);
  }

  util::Result<model::Space> findSpace(const std::string& spaceKey) {
    // A repository error becomes ErrUnexpected with its cause attached. A missing row becomes
    // ErrSpaceNotFound, so an unknown user name is refused before the address or key is looked at.
    auto space = spaceQuery_->FindBySpaceKey(spaceKey);
    if (!space) return util::Fail(space.error(), ErrUnexpected);
    if (!*space) return util::Fail(ErrSpaceNotFound);
    return **space;
  }

  std::shared_ptr<logger::Logger> logger_;  // unused: the logging middleware writes the line
  std::shared_ptr<model::SpaceRepository> spaceQuery_;
  std::shared_ptr<model::RemoteAddressRepository> remoteAddressQuery_;
  std::shared_ptr<model::UserRepository> userQuery_;
};

}  // namespace

server::PublicKeyHandlerPtr NewPublicKeyHandler(
    std::shared_ptr<logger::Logger> logger, std::shared_ptr<model::SpaceRepository> spaceQuery,
    std::shared_ptr<model::RemoteAddressRepository> remoteAddressQuery,
    std::shared_ptr<model::UserRepository> userQuery) {
  return std::make_shared<publicKeyHandler>(std::move(logger), std::move(spaceQuery),
                                            std::move(remoteAddressQuery), std::move(userQuery));
}

}  // namespace taskoro::sshd::handler::publickey
