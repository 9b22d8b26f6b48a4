#pragma once
// The handler interfaces through which the server hands logins and channel requests on.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::server {

using transport::SessionPermissions;
using transport::SshChannel;
using transport::SshConnMetadata;
using transport::SshPublicKey;
using transport::SshRequest;

// How a request ended, as the metrics count it.
enum class RequestOutcome {
  Ok,
  Failed,           // the command ran (or could not start) and failed
  Refused,          // refused before it ran: not a git command, no repository, no permission
  LimiterTimeout,   // waited longer than the repository's access limiter allows
  TooManyCommands,  // the daemon already runs its most git commands
  Cut,              // the channel ended while the command ran
};

// What serving a request did, for its log line and the metrics.
struct RequestRecord {
  std::vector<std::string> CmdArgs{};
  int Pid = 0;
  std::string CleanProcessLog{};
  std::uint8_t ExitCode = 0;
  std::string ExitMessage{};
  std::optional<util::Error> Err{};
  RequestOutcome Outcome = RequestOutcome::Ok;

  std::string Error() const { return Err ? Err->what() : std::string(); }
};

// Called once, when a request has been served to its end, with what it did; from whichever
// thread ended it.
using Served = std::function<void(RequestRecord)>;

// Serves one request of a channel. It owns the request, including its reply. Serve may return
// before the request is served (a command runs on without a thread): `done` tells the end.
// `perms` stays valid until then.
class ChannelRequestHandler {
 public:
  virtual ~ChannelRequestHandler() = default;
  virtual void Serve(const std::shared_ptr<SshChannel>& ch, const std::shared_ptr<SshRequest>& req,
                     const SessionPermissions& perms, Served done) = 0;
};

using ChannelRequestHandlerPtr = std::shared_ptr<ChannelRequestHandler>;

// A plain function used as a ChannelRequestHandler: the request is served when it returns.
class ChannelRequestHandlerFunc final : public ChannelRequestHandler {
 public:
  using Fn = std::function<void(const std::shared_ptr<SshChannel>&,
                                const std::shared_ptr<SshRequest>&, const SessionPermissions&)>;
  explicit ChannelRequestHandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  void Serve(const std::shared_ptr<SshChannel>& ch, const std::shared_ptr<SshRequest>& req,
             const SessionPermissions& perms, Served done) override {
    fn_(ch, req, perms);
    done({});
  }

 private:
  Fn fn_;
};

// Request type to handler. Filled before serving, then only read (without a lock).
class ChannelRequestMux {
 public:
  // Stores `h` under `pattern`, replacing an earlier entry.
  void Handler(const std::string& pattern, ChannelRequestHandlerPtr h) {
    handlers_[pattern] = std::move(h);
  }
  // The handler for `type` (exact, case-sensitive), or nullptr.
  ChannelRequestHandlerPtr Find(const std::string& type) const {
    auto it = handlers_.find(type);
    return it == handlers_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, ChannelRequestHandlerPtr> handlers_;
};

// Decides a public-key login: permissions accept the key, an error refuses it.
class PublicKeyHandler {
 public:
  virtual ~PublicKeyHandler() = default;
  // `conn` is mutable so that a logging middleware can hand on a recording wrapper.
  virtual util::Result<SessionPermissions> Serve(SshConnMetadata& conn,
                                                 const SshPublicKey& key) = 0;
};

using PublicKeyHandlerPtr = std::shared_ptr<PublicKeyHandler>;

// A plain function used as a PublicKeyHandler.
class PublicKeyHandlerFunc final : public PublicKeyHandler {
 public:
  using Fn = std::function<util::Result<SessionPermissions>(SshConnMetadata&, const SshPublicKey&)>;
  explicit PublicKeyHandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  util::Result<SessionPermissions> Serve(SshConnMetadata& conn, const SshPublicKey& key) override {
    return fn_(conn, key);
  }

 private:
  Fn fn_;
};

// Middlewares wrap a handler and return the wrapped one.
using ChannelRequestMiddleware = std::function<ChannelRequestHandlerPtr(ChannelRequestHandlerPtr)>;
using PublicKeyMiddleware = std::function<PublicKeyHandlerPtr(PublicKeyHandlerPtr)>;

}  // namespace taskoro::sshd::server
