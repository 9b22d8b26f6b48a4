#include "sshd/transport/login.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/util/net.hpp"
#include "shared/util/unique_fd.hpp"
#include "sshd/transport/disconnect.hpp"
#include "sshd/transport/host_key.hpp"
#include "sshd/transport/messages.hpp"
#include "sshd/transport/pubkey_auth.hpp"
#include "sshd/transport/wire.hpp"

namespace taskoro::sshd::transport {
namespace {

constexpr const char* kTooManyFailures = "too many authentication failures";
constexpr const char* kServiceUnavailable =
    "The service is temporarily unavailable. Please try again later.";
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";
// libssh has no hmac-sha1-96; it keeps the others of this list and drops that one.
constexpr const char* kMacs = "hmac-sha2-256-etm@openssh.com,hmac-sha2-256,hmac-sha1,hmac-sha1-96";
// libssh's own list plus "ssh-rsa" (RSA with SHA-1) last, for clients that know no other name
// for an RSA host key; clients that know SHA-2 still choose it. libssh offers of this list only
// what the host key can sign.
constexpr const char* kHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,"
    "rsa-sha2-256,ssh-rsa";

// OpenSSH holds its small key exchange packets back until its earlier ones are acknowledged;
// without this every key exchange waits out the delayed ACK. The flag does not stick, so it
// is set again before every step. Errors (not TCP) do not matter.
void quickAck(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// libssh's text for a peer that closed the stream.
bool isDisconnect(std::string_view text) {
  return text.find("disconnected") != text.npos || text.find("Socket closed") != text.npos ||
         text.empty();
}

Error failure(ssh_session s, bool authBegan) {
  const std::string text = ssh_get_error(s);
  if (!authBegan && isDisconnect(text)) return ErrEndOfStream();
  return Error(text.empty() ? "connection closed" : text);
}

bool broken(ssh_session s) {
  return (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(s) == 0 ||
         ssh_get_error_code(s) == SSH_FATAL;
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::getrandom(out.data() + got, n - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
  }
  return out;
}

Result<BindPtr> newBind(const ServerConfig& config) {
  const auto* hostKey = dynamic_cast<const LibsshHostKey*>(config.HostKeySigner.get());
  if (hostKey == nullptr) return util::Fail("no host key made by ParsePrivateKey");
  BindPtr bind(ssh_bind_new());
  if (!bind) return util::Fail("ssh_bind_new failed");
  ssh_bind b = bind.get();
  const auto banner = wire::BannerOf(config.Version);
  const auto kex = fmt::format("{}", fmt::join(config.KeyExchanges, ","));
  bool processConfig = false;  // no system-wide libssh server configuration
  const auto set = [b](ssh_bind_options_e option, const void* value) {
    return ssh_bind_options_set(b, option, value) == SSH_OK;
  };
  if (!set(SSH_BIND_OPTIONS_PROCESS_CONFIG, &processConfig) ||
      !set(SSH_BIND_OPTIONS_BANNER, banner.c_str()) ||
      (!kex.empty() && !set(SSH_BIND_OPTIONS_KEY_EXCHANGE, kex.c_str())) ||
      !set(SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, kHostKeyAlgorithms) ||
      !set(SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers) ||
      !set(SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers) || !set(SSH_BIND_OPTIONS_HMAC_C_S, kMacs) ||
      !set(SSH_BIND_OPTIONS_HMAC_S_C, kMacs)) {
    return util::Fail(fmt::format("server configuration: {}", ssh_get_error(b)));
  }
  KeyPtr key = hostKey->Copy();
  if (!key) return util::Fail("cannot copy the host key");
  if (!set(SSH_BIND_OPTIONS_IMPORT_KEY, key.get())) {
    return util::Fail(fmt::format("host key: {}", ssh_get_error(b)));
  }
  key.release();  // the bind owns it now
  return bind;
}

}  // namespace

Result<std::unique_ptr<Login>> Login::Begin(int fd, const std::string& remoteAddr,
                                            const ServerConfig& config) {
  util::UniqueFd socket(fd);
  auto meta = std::make_shared<ConnMetadata>();
  meta->remoteAddr = remoteAddr;
  meta->localAddr = util::LocalAddress(fd);
  meta->serverVersion = config.Version;

  auto bind = newBind(config);
  if (!bind) return std::unexpected(bind.error());
  SessionPtr session(ssh_new());
  if (!session) return util::Fail("ssh_new failed");
  ssh_session s = session.get();
  if (ssh_bind_accept_fd(bind->get(), s, fd) != SSH_OK) {
    if (ssh_get_fd(s) == fd) socket.Release();  // the session closes it
    return util::Fail(ssh_get_error(bind->get()));
  }
  socket.Release();
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION_C_S, "none");
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, "none");
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_PUBLICKEY);
  ssh_set_blocking(s, 0);
  return std::unique_ptr<Login>(new Login(std::move(session), std::move(meta)));
}

Result<Login::State> Login::Advance() {
  if (!keysExchanged_) {
    auto exchanged = exchangeKeys();
    if (!exchanged || *exchanged != State::LoggedIn) return exchanged;
  }
  ssh_session s = session_.get();
  for (;;) {
    MessagePtr msg = parked_ ? std::move(parked_) : MessagePtr(ssh_message_get(s));
    if (!msg) {
      if (broken(s)) return std::unexpected(failure(s, auth_.Began()));
      return State::NeedSocket;
    }
    auto answered = answer(std::move(msg));
    if (!answered) return std::unexpected(answered.error());
    if (*answered) return **answered;
  }
}

// LoggedIn here means only that the keys are exchanged.
Result<Login::State> Login::exchangeKeys() {
  ssh_session s = session_.get();
  quickAck(Fd());
  const int rc = ssh_handle_key_exchange(s);
  if (rc == SSH_AGAIN) return State::NeedSocket;
  if (rc != SSH_OK) return std::unexpected(failure(s, false));
  keysExchanged_ = true;
  const char* kex = ssh_get_kex_algo(s);
  meta_->kex = kex != nullptr ? kex : "";
  meta_->sessionID = randomBytes(wire::ExchangeHashLength(meta_->kex));
  const char* clientBanner = ssh_get_clientbanner(s);
  meta_->clientVersion = clientBanner != nullptr ? clientBanner : "";
  return State::LoggedIn;
}

Result<std::optional<Login::State>> Login::answer(MessagePtr msg) {
  ssh_session s = session_.get();
  ssh_message m = msg.get();
  if (ssh_message_type(m) != SSH_REQUEST_AUTH) {
    ssh_message_reply_default(m);  // accepts the "ssh-userauth" service, refuses the rest
    return std::nullopt;
  }
  auto verdict = PublicKeyAuth::Verdict::Refused;
  switch (ssh_message_subtype(m)) {
    case SSH_AUTH_METHOD_PUBLICKEY:
      if (auto req = DescribePublicKeyRequest(m)) {
        verdict = auth_.OnPublicKey(req->user, req->key, req->verified);
        if (verdict == PublicKeyAuth::Verdict::LookUp) {
          // The callbacks see the name of the login being decided.
          meta_->user = req->user;
          lookUp_ = LookUp{req->user, req->key};
          parked_ = std::move(msg);
          return State::NeedLookUp;
        }
      } else {
        verdict = auth_.OnOtherMethod(false);
      }
      break;
    case SSH_AUTH_METHOD_NONE:
      verdict = auth_.OnOtherMethod(true);
      break;
    default:
      verdict = auth_.OnOtherMethod(false);
      break;
  }
  switch (verdict) {
    case PublicKeyAuth::Verdict::LookUp:
    case PublicKeyAuth::Verdict::KeyAcceptable:
      ssh_message_auth_reply_pk_ok_simple(m);
      return std::nullopt;
    case PublicKeyAuth::Verdict::LoggedIn:
      if (ssh_message_auth_reply_success(m, 0) != SSH_OK) return util::Fail(ssh_get_error(s));
      // The name of the login that succeeded, whatever names were tried before.
      meta_->user = auth_.User();
      return State::LoggedIn;
    case PublicKeyAuth::Verdict::Refused:
      ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PUBLICKEY);
      ssh_message_reply_default(m);
      return std::nullopt;
    case PublicKeyAuth::Verdict::TooManyFailures:
      ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PUBLICKEY);
      ssh_message_reply_default(m);
      tellsWhy_ = true;
      return util::Fail(kTooManyFailures);
    case PublicKeyAuth::Verdict::Unavailable:
      tellsWhy_ = true;
      return util::Fail(kServiceUnavailable);
  }
  return std::nullopt;
}

void Login::LookedUp(Result<SessionPermissions> result) {
  if (lookUp_) auth_.Learn(lookUp_->user, lookUp_->key, std::move(result));
  lookUp_.reset();
}

void Login::End(const Error& why) {
  if (lingering_.Valid() || !session_) return;
  // Before the key exchange nothing can be told; the socket closes with the session.
  if (keysExchanged_) lingering_ = Disconnect(session_.get(), why.what().c_str());
  session_.reset();
}

LoggedIn Login::Take() { return LoggedIn{std::move(session_), meta_, *auth_.Permissions()}; }

}  // namespace taskoro::sshd::transport
