#pragma once
// The public-key login rules of one connection, apart from libssh so that they can be tested
// on their own: callback results remembered per user name and key, counted failures, and
// permissions taken only from a key whose signature was verified.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::transport {

class PublicKeyAuth {
 public:
  static constexpr std::size_t kRememberedResults = 16;
  static constexpr int kMaxFailures = 6;

  using Decide =
      std::function<Result<SessionPermissions>(const std::string& user, const SshPublicKey& key)>;

  enum class Verdict {
    KeyAcceptable,    // answer the unsigned offer with PK_OK
    LoggedIn,         // answer success; Permissions() holds the login's permissions
    Refused,          // answer failure
    TooManyFailures,  // answer failure, then disconnect
    Unavailable       // the decision failed for want of a service: disconnect, saying so
  };

  explicit PublicKeyAuth(Decide decide) : decide_(std::move(decide)) {}

  // A "publickey" request; `verified` says that it carried a signature libssh checked.
  Verdict OnPublicKey(const std::string& user, const SshPublicKey& key, bool verified);
  // A request of any other method.
  Verdict OnOtherMethod(bool isNone);

  // Whether any authentication request has arrived yet.
  bool Began() const { return began_; }
  // The permissions of the key that logged in; empty before that.
  const std::optional<SessionPermissions>& Permissions() const { return permissions_; }
  // The user name of the login; empty before that.
  const std::string& User() const { return user_; }

 private:
  struct Remembered {
    std::string user;
    std::string blob;
    Result<SessionPermissions> result;
  };

  const Result<SessionPermissions>& lookup(const std::string& user, const SshPublicKey& key);
  Verdict refuse();

  Decide decide_;
  std::deque<Remembered> remembered_;
  int failures_ = 0;
  bool began_ = false;
  std::optional<SessionPermissions> permissions_;
  std::string user_;
};

}  // namespace taskoro::sshd::transport
