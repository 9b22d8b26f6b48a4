#pragma once
// The public-key login rules of one connection, apart from libssh so that they can be tested
// on their own: look-up results remembered per user name and key, counted failures, and
// permissions taken only from a key whose signature was verified. The look-ups themselves
// block, so they run elsewhere: a request whose key is not known yet asks for one.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::transport {

class PublicKeyAuth {
 public:
  static constexpr std::size_t kRememberedResults = 16;
  static constexpr int kMaxFailures = 6;

  enum class Verdict {
    LookUp,           // look the key up, Learn the result, then ask again
    KeyAcceptable,    // answer the unsigned offer with PK_OK
    LoggedIn,         // answer success; Permissions() holds the login's permissions
    Refused,          // answer failure
    TooManyFailures,  // answer failure, then disconnect
    Unavailable       // the decision failed for want of a service: disconnect, saying so
  };

  // A "publickey" request; `verified` says that it carried a signature libssh checked.
  Verdict OnPublicKey(const std::string& user, const SshPublicKey& key, bool verified);
  // The result of the look-up that OnPublicKey asked for.
  void Learn(const std::string& user, const SshPublicKey& key, Result<SessionPermissions> result);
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

  const Result<SessionPermissions>* known(const std::string& user, const SshPublicKey& key) const;
  Verdict refuse();

  std::deque<Remembered> remembered_;
  int failures_ = 0;
  bool began_ = false;
  std::optional<SessionPermissions> permissions_;
  std::string user_;
};

}  // namespace taskoro::sshd::transport
