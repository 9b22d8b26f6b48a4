#pragma once
// What the daemon needs of an SSH-2 server transport. Everything outside sshd/transport depends
// on these interfaces only; the libssh implementation lives beside them.
//
// Threading: every operation here may be called from any thread but a loop's (see engine.hpp
// for who runs what). The implementation confines the library's calls for a connection to the
// event loop that owns it and hands work to that loop through a queue.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/util/error.hpp"
#include "shared/util/unique_fd.hpp"

namespace taskoro::sshd::transport {

using util::Error;
using util::Result;

// What a successful login attaches to its connection; handed unchanged to every request handler.
struct SessionPermissions {
  std::map<std::string, std::string> Extensions;

  // The value under `key`, or the empty text when it is missing.
  std::string Get(const std::string& key) const {
    auto it = Extensions.find(key);
    return it == Extensions.end() ? std::string() : it->second;
  }
};

// The algorithms negotiated by the latest key exchange of a connection.
struct NegotiatedAlgorithms {
  std::string Kex;  // for example "curve25519-sha256@libssh.org"
};

// A connection's handshake state as far as the transport can tell it.
struct HandshakeState {
  std::optional<NegotiatedAlgorithms> Algorithms;  // nullopt until a key exchange finished
};

// Facts about a connection, during authentication and afterwards.
class SshConnMetadata {
 public:
  virtual ~SshConnMetadata() = default;
  virtual std::string User() const = 0;           // SSH user name as sent
  virtual std::string SessionID() const = 0;      // raw session identifier bytes
  virtual std::string ClientVersion() const = 0;  // identification string, no line end
  virtual std::string ServerVersion() const = 0;
  virtual std::string RemoteAddr() const = 0;  // "192.0.2.7:22" or "[2001:db8::1]:22"
  virtual std::string LocalAddr() const = 0;
  // nullopt when the transport keeps no handshake state for this connection.
  virtual std::optional<HandshakeState> Handshake() const = 0;
};

// A public key offered by a client.
struct SshPublicKey {
  std::string Type;  // "ssh-ed25519", "ssh-rsa", ...
  std::string Blob;  // wire encoding (RFC 4253 section 6.6)
};

// An established, authenticated connection.
class SshServerConn {
 public:
  virtual ~SshServerConn() = default;
  virtual const SshConnMetadata& Metadata() const = 0;
  // The permissions of the key whose signature completed the login.
  virtual const SessionPermissions& Permissions() const = 0;
  // Closes the network connection; every stream of the connection then ends.
  virtual void Close() = 0;
};

// Result of a read or write: the bytes moved and, when the operation failed, why.
struct IoResult {
  std::size_t n = 0;
  std::optional<Error> err;
  std::size_t in = 0;  // Pump only: client bytes handed to the process until its outputs ended
};

// The parent's ends of a child process's standard streams, and what tells its end.
struct ProcessPipes {
  util::UniqueFd Stdin;   // write end
  util::UniqueFd Stdout;  // read end
  util::UniqueFd Stderr;  // read end
  util::UniqueFd Exited;  // a pidfd of the child, readable once it has exited; may be absent
};

// Gets the outcome of a Pump, on a worker.
using Pumped = std::function<void(IoResult)>;

// A "session" channel, used by request handlers from their own threads.
class SshChannel {
 public:
  virtual ~SshChannel() = default;
  // Blocks for the client's data. n == 0 without an error means end of data; after the channel
  // was closed (by either side) a blocked or later Read returns at once.
  virtual IoResult Read(std::span<char> buf) = 0;
  // Writes to the data stream; blocks while the outgoing queue is full, so memory stays bounded.
  virtual IoResult Write(std::span<const char> data) = 0;
  // Writes to the extended data stream (standard error).
  virtual IoResult WriteStderr(std::span<const char> data) = 0;
  // Sends a channel request after the data written before it; fails when it could not be sent.
  // libssh can send "exit-status" and "exit-signal", without asking for a reply.
  virtual Result<void> SendRequest(std::string_view name, bool wantReply,
                                   std::string_view payload) = 0;
  virtual Result<void> Close() = 0;       // a second close is harmless
  virtual Result<void> CloseWrite() = 0;  // sends end of data
  // Joins a child process's streams to the channel, after the data written so far: the
  // client's data (including what arrived before) goes to Stdin, Stdout to the data stream and
  // Stderr to the stderr stream. Returns at once; no thread waits while the streams flow.
  // `done` gets the outcome once both outputs have ended and, with a pidfd, the child has
  // exited; n is the number of Stdout bytes sent. Stdin stays joined until the client ends its
  // data, the child stops reading or the channel closes, which may be later. When the channel
  // closes first, the child's input ends and its outputs are read and dropped until they end,
  // so that it finishes (and cleans up) on its own; the outcome then fails.
  virtual void Pump(ProcessPipes pipes, Pumped done) = 0;
  // Closes the channel once the client has ended its data or closed the channel, or after
  // `grace`, whichever comes first; client data until then is dropped. Returns at once. A
  // client that writes its input right after the reply still reads what was sent before.
  virtual void CloseAfterInput(std::chrono::milliseconds grace) = 0;
};

// A request inside a channel ("exec", "shell", "pty-req", ...).
class SshRequest {
 public:
  virtual ~SshRequest() = default;
  // libssh names only the request types it knows; the others read "unknown".
  virtual const std::string& Type() const = 0;
  // libssh does not expose the flag of channel requests: it follows the type ("env" and
  // "window-change" want none). Reply itself always sends exactly what the client asked for.
  virtual bool WantReply() const = 0;
  virtual const std::string& Payload() const = 0;
  // The variables the client set on the channel before this request, as far as the server
  // accepted them (ServerConfig::AcceptEnv); empty for global requests.
  virtual const std::map<std::string, std::string>& Env() const = 0;
  // Answers the request; sends nothing and succeeds when no reply was wanted.
  virtual Result<void> Reply(bool ok, std::string_view payload) = 0;
};

// A stream of items that ends with nullptr, when the channel or connection has ended.
template <class T>
class Stream {
 public:
  virtual ~Stream() = default;
  // Blocks until the next item; nullptr once the stream has ended.
  virtual std::unique_ptr<T> Next() = 0;
  // Hands the next item, or nullptr once the stream has ended, to `take` when it is there, on a
  // worker thread; returns at once. One NextThen at a time per stream.
  virtual void NextThen(std::function<void(std::unique_ptr<T>)> take) = 0;
};

using RequestStream = Stream<SshRequest>;

// Reason codes of RFC 4254 section 5.1 for refusing a channel.
enum class RejectionReason : std::uint32_t {
  Prohibited = 1,
  ConnectionFailed = 2,
  UnknownChannelType = 3,
  ResourceShortage = 4,
};

struct AcceptedChannel {
  std::shared_ptr<SshChannel> Channel;
  std::unique_ptr<RequestStream> Requests;
};

// A channel the client asked to open.
class SshNewChannel {
 public:
  virtual ~SshNewChannel() = default;
  virtual const std::string& ChannelType() const = 0;
  virtual Result<AcceptedChannel> Accept() = 0;
  // libssh sends every refusal as reason 1 (prohibited) without a message, whatever is asked.
  virtual Result<void> Reject(RejectionReason reason, std::string_view message) = 0;
};

using ChannelStream = Stream<SshNewChannel>;

// Decides one offered key: permissions accept it, an error refuses it.
using PublicKeyCallback =
    std::function<Result<SessionPermissions>(SshConnMetadata&, const SshPublicKey&)>;

// A private host key, parsed once (ParsePrivateKey in host_key.hpp) and shared by every
// connection of a Serve call.
class HostKey {
 public:
  virtual ~HostKey() = default;
  virtual std::string Type() const = 0;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
};

// Environment variables a client may set on a session channel ("env" requests of RFC 4254
// section 6.4), by name, each with the check its value must pass.
using EnvValueCheck = std::function<bool(std::string_view value)>;
using AcceptedEnv = std::map<std::string, EnvValueCheck, std::less<>>;

struct ServerConfig {
  std::string Version;                    // identification string, "SSH-2.0-..."
  std::vector<std::string> KeyExchanges;  // in order of preference
  std::shared_ptr<const HostKey> HostKeySigner;
  PublicKeyCallback OnPublicKey;
  // An "env" request for one of these variables whose value passes its check is answered with
  // success by the transport itself and its variable is handed to the channel's later requests
  // (SshRequest::Env). Every other "env" request reaches the handlers like any request.
  AcceptedEnv AcceptEnv;
};

// Bounds of one connection's login: identification, key exchange and authentication.
struct LoginBounds {
  std::optional<std::chrono::steady_clock::time_point> Deadline;  // nullopt: none
  // How long one key look-up may take before the key counts as refused, however many database
  // statements it waits for; nullopt: as long as it takes.
  std::optional<std::chrono::steady_clock::duration> LookUpTimeout{};
};

// An established connection and its two streams.
struct ServerConnection {
  std::shared_ptr<SshServerConn> Conn;
  std::unique_ptr<ChannelStream> Channels;
  std::unique_ptr<RequestStream> GlobalRequests;
};

// Gets the outcome of a connection's login. When the peer ended the stream before
// authentication began the error reads "EOF" (see IsEndOfStream). A login that its bounds ended
// fails, closed; one that completed in time is never ended by them.
using Established = std::function<void(Result<ServerConnection>)>;

// The errors of a login that its bounds ended, and of a peer that ended the stream before
// authentication began. Each is one value, recognised by identity.
const Error& ErrLoginTimeExceeded();
const Error& ErrLoginCut();
const Error& ErrEndOfStream();

// Whether a handshake error means that the peer ended the stream before authentication began.
bool IsEndOfStream(const Error& err);

// Whether a handshake error means that the login time limit ran out.
bool IsLoginTimeExceeded(const Error& err);

// Answers every global request of `requests` that wants a reply with failure, until it ends;
// returns at once.
void DiscardRequests(std::shared_ptr<RequestStream> requests);

}  // namespace taskoro::sshd::transport
