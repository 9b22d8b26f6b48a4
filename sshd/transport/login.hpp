#pragma once
// The server side of one connection's login on a non-blocking socket, moved forward by its
// event loop whenever the socket is ready: identification, key exchange, then public-key
// authentication. Key look-ups block, so the login stops at each one and the loop has it done
// on a worker; the result comes back through LookedUp.

#include <memory>
#include <optional>
#include <string>

#include "shared/util/unique_fd.hpp"
#include "sshd/transport/handles.hpp"
#include "sshd/transport/metadata.hpp"
#include "sshd/transport/pubkey_auth.hpp"

namespace taskoro::sshd::transport {

// What a successful login leaves: the session and what is known of the connection.
struct LoggedIn {
  SessionPtr session;
  std::shared_ptr<ConnMetadata> metadata;
  SessionPermissions permissions;
};

class Login {
 public:
  enum class State {
    NeedSocket,  // wait until the socket is ready, then Advance again
    NeedLookUp,  // look PendingLookUp up, hand the result to LookedUp, then Advance again
    LoggedIn,    // Take the result
  };
  struct LookUp {
    std::string user;
    SshPublicKey key;
  };

  // Takes ownership of `fd`; `remoteAddr` is the client's address for the metadata.
  static Result<std::unique_ptr<Login>> Begin(int fd, const std::string& remoteAddr,
                                              const ServerConfig& config);
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  // Moves the login as far as it goes without waiting. An error ends it, closed.
  Result<State> Advance();
  const LookUp& PendingLookUp() const { return *lookUp_; }
  void LookedUp(Result<SessionPermissions> result);
  // Ends the login and tells the client `why` once the key exchange is through.
  void End(const Error& why);
  LoggedIn Take();
  // After End: the socket to drain before it closes (see Disconnect); invalid when none.
  util::UniqueFd TakeLingering() { return std::move(lingering_); }

  // The socket; -1 once closed.
  int Fd() const { return session_ ? ssh_get_fd(session_.get()) : -1; }
  // Whether the error that ended Advance is one to tell the client (End does).
  bool TellsWhy() const { return tellsWhy_; }
  // Whether libssh holds output that waits for the socket to take it.
  bool WantsWrite() const { return (ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING) != 0; }
  // Shared with the look-up, which reads it on a worker.
  const std::shared_ptr<ConnMetadata>& Metadata() const { return meta_; }

 private:
  Login(SessionPtr session, std::shared_ptr<ConnMetadata> meta)
      : session_(std::move(session)), meta_(std::move(meta)) {}
  Result<State> exchangeKeys();
  // Answers one message; nullopt when the next one may be taken.
  Result<std::optional<State>> answer(MessagePtr msg);

  SessionPtr session_;
  std::shared_ptr<ConnMetadata> meta_;
  PublicKeyAuth auth_;
  bool keysExchanged_ = false;
  bool tellsWhy_ = false;
  MessagePtr parked_;  // the request that waits for its look-up
  std::optional<LookUp> lookUp_;
  util::UniqueFd lingering_;
};

}  // namespace taskoro::sshd::transport
