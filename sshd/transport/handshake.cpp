#include "sshd/transport/handshake.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "shared/util/net.hpp"
#include "shared/util/unique_fd.hpp"
#include "sshd/transport/disconnect.hpp"
#include "sshd/transport/host_key.hpp"
#include "sshd/transport/messages.hpp"
#include "sshd/transport/pubkey_auth.hpp"
#include "sshd/transport/wire.hpp"

namespace taskoro::sshd::transport {
namespace {

constexpr const char* kEndOfStream = "EOF";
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

// Why `bounds` end the login now; nullptr while it may go on.
const char* boundReached(const LoginBounds& bounds) {
  if (bounds.Abort >= 0) {
    pollfd p{bounds.Abort, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return kLoginCut;
  }
  if (bounds.Deadline && std::chrono::steady_clock::now() >= *bounds.Deadline) {
    return kLoginTimeExceeded;
  }
  return nullptr;
}

// Milliseconds until the deadline, rounded up so that the wait does not end just before it.
int pollTimeout(const LoginBounds& bounds) {
  if (!bounds.Deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*bounds.Deadline -
                                                                 std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

// Waits until the socket can move the session forward, or until `bounds` end the login.
Result<void> waitSocket(ssh_session s, int fd, const LoginBounds& bounds) {
  pollfd p[2] = {{fd, POLLIN, 0}, {bounds.Abort, POLLIN, 0}};  // poll skips a -1
  if ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0) p[0].events |= POLLOUT;
  for (;;) {
    if (const char* reached = boundReached(bounds)) return util::Fail(reached);
    const int ready = ::poll(p, 2, pollTimeout(bounds));
    if (ready < 0 && errno != EINTR) return std::unexpected(util::Error::Errno("poll", errno));
    if (ready > 0 && p[0].revents != 0) return {};
  }
}

// libssh's text for a peer that closed the stream.
bool isDisconnect(std::string_view text) {
  return text.find("disconnected") != text.npos || text.find("Socket closed") != text.npos ||
         text.empty();
}

Error failure(ssh_session s, bool authBegan) {
  const std::string text = ssh_get_error(s);
  if (!authBegan && isDisconnect(text)) return Error(kEndOfStream);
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

// Answers one message of the login phase. Returns true once the client is logged in. A message
// whose look-up outlasted `bounds` gets no answer: the login fails with the bound's text.
Result<bool> answer(ssh_session s, ssh_message m, PublicKeyAuth& auth, const LoginBounds& bounds) {
  if (ssh_message_type(m) != SSH_REQUEST_AUTH) {
    ssh_message_reply_default(m);  // accepts the "ssh-userauth" service, refuses the rest
    return false;
  }
  auto verdict = PublicKeyAuth::Verdict::Refused;
  switch (ssh_message_subtype(m)) {
    case SSH_AUTH_METHOD_PUBLICKEY:
      if (auto req = DescribePublicKeyRequest(m)) {
        verdict = auth.OnPublicKey(req->user, req->key, req->verified);
      } else {
        verdict = auth.OnOtherMethod(false);
      }
      break;
    case SSH_AUTH_METHOD_NONE:
      verdict = auth.OnOtherMethod(true);
      break;
    default:
      verdict = auth.OnOtherMethod(false);
      break;
  }
  if (const char* reached = boundReached(bounds)) return util::Fail(reached);
  switch (verdict) {
    case PublicKeyAuth::Verdict::KeyAcceptable:
      ssh_message_auth_reply_pk_ok_simple(m);
      return false;
    case PublicKeyAuth::Verdict::LoggedIn:
      if (ssh_message_auth_reply_success(m, 0) != SSH_OK) return util::Fail(ssh_get_error(s));
      return true;
    case PublicKeyAuth::Verdict::Refused:
      ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PUBLICKEY);
      ssh_message_reply_default(m);
      return false;
    case PublicKeyAuth::Verdict::TooManyFailures:
      ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PUBLICKEY);
      ssh_message_reply_default(m);
      Disconnect(s, kTooManyFailures);
      return util::Fail(kTooManyFailures);
    case PublicKeyAuth::Verdict::Unavailable:
      Disconnect(s, kServiceUnavailable);
      return util::Fail(kServiceUnavailable);
  }
  return false;
}

}  // namespace

Result<LoggedIn> Handshake(int fd, const std::string& remoteAddr, const ServerConfig& config,
                           const LoginBounds& bounds) {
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
  bind->reset();
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION_C_S, "none");
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, "none");
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_PUBLICKEY);
  ssh_set_blocking(s, 0);

  int rc = SSH_AGAIN;
  for (;;) {
    quickAck(fd);
    rc = ssh_handle_key_exchange(s);
    if (rc != SSH_AGAIN) break;
    if (auto waited = waitSocket(s, fd, bounds); !waited) return std::unexpected(waited.error());
  }
  if (rc != SSH_OK) return std::unexpected(failure(s, false));
  const char* kex = ssh_get_kex_algo(s);
  meta->kex = kex != nullptr ? kex : "";
  meta->sessionID = randomBytes(wire::ExchangeHashLength(meta->kex));
  const char* clientBanner = ssh_get_clientbanner(s);
  meta->clientVersion = clientBanner != nullptr ? clientBanner : "";

  PublicKeyAuth auth([&config, meta](const std::string& user, const SshPublicKey& key) {
    meta->user = user;
    if (!config.OnPublicKey)
      return Result<SessionPermissions>(util::Fail("no public-key callback"));
    try {
      return config.OnPublicKey(*meta, key);
    } catch (const std::exception& e) {
      return Result<SessionPermissions>(util::Fail(e.what()));
    }
  });
  // After the key exchange the client can be told why its login ends.
  const auto endLogin = [s](const Error& why) {
    Disconnect(s, why.what().c_str());
    return std::unexpected(why);
  };
  for (;;) {
    if (const char* reached = boundReached(bounds)) return endLogin(Error(reached));
    if (ssh_message m = ssh_message_get(s)) {
      MessagePtr msg(m);
      auto loggedIn = answer(s, m, auth, bounds);
      if (!loggedIn && boundReached(bounds)) return endLogin(loggedIn.error());
      if (!loggedIn) return std::unexpected(loggedIn.error());
      if (*loggedIn) break;
      continue;
    }
    if (broken(s)) return std::unexpected(failure(s, auth.Began()));
    if (auto waited = waitSocket(s, fd, bounds); !waited) {
      if (boundReached(bounds)) return endLogin(waited.error());
      return std::unexpected(waited.error());
    }
  }
  // The name of the login that succeeded, whatever names were tried before.
  meta->user = auth.User();
  return LoggedIn{std::move(session), meta, *auth.Permissions()};
}

}  // namespace taskoro::sshd::transport
