#include "sshd/transport/transport.hpp"

#include <signal.h>

#include "sshd/transport/handshake.hpp"
#include "sshd/transport/session.hpp"
#include "sshd/transport/thread.hpp"

namespace taskoro::sshd::transport {
namespace {

constexpr const char* kEndOfStream = "EOF";

class ServerConnImpl final : public SshServerConn {
 public:
  ServerConnImpl(std::shared_ptr<ConnMetadata> meta, SessionPermissions perms,
                 std::shared_ptr<ConnState> conn)
      : meta_(std::move(meta)), perms_(std::move(perms)), conn_(std::move(conn)) {}
  // The connection ends with its last owner, and its thread with it.
  ~ServerConnImpl() override {
    Close();
    thread_.Join();
  }

  void Start(Thread thread) { thread_ = std::move(thread); }

  const SshConnMetadata& Metadata() const override { return *meta_; }
  const SessionPermissions& Permissions() const override { return perms_; }
  void Close() override {
    std::lock_guard lock(conn_->mu);
    if (conn_->ended) return;
    conn_->closeRequested = true;
    conn_->WakeLocked();
  }

 private:
  std::shared_ptr<ConnMetadata> meta_;
  SessionPermissions perms_;
  std::shared_ptr<ConnState> conn_;
  Thread thread_;
};

}  // namespace

Result<ServerConnection> NewServerConn(int fd, const std::string& remoteAddr,
                                       const ServerConfig& config, const LoginBounds& bounds) {
  auto loggedIn = Handshake(fd, remoteAddr, config, bounds);
  if (!loggedIn) return std::unexpected(loggedIn.error());
  auto conn = ConnState::New();
  if (!conn) return std::unexpected(conn.error());

  auto server =
      std::make_shared<ServerConnImpl>(loggedIn->metadata, std::move(loggedIn->permissions), *conn);
  ServerConnection result;
  result.Channels = std::make_unique<QueueStream<SshNewChannel>>(*conn, *conn, &(*conn)->offers);
  result.GlobalRequests =
      std::make_unique<QueueStream<SshRequest>>(*conn, *conn, &(*conn)->globals);

  auto session = std::make_shared<Session>(std::move(loggedIn->session), *conn, config.AcceptEnv);
  auto thread = Thread::Start([session = std::move(session)]() mutable {
    // This thread writes into children's pipes: a reader that went away must fail the write
    // with EPIPE, not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    session->Run();
    session.reset();  // libssh's handles are released on the thread that used them
  });
  if (!thread) return std::unexpected(thread.error());
  server->Start(std::move(*thread));
  result.Conn = std::move(server);
  return result;
}

bool IsEndOfStream(const Error& err) {
  return err.cause() == nullptr && err.message() == kEndOfStream;
}

bool IsLoginTimeExceeded(const Error& err) {
  return err.cause() == nullptr && err.message() == kLoginTimeExceeded;
}

void DiscardRequests(RequestStream& requests) {
  while (auto req = requests.Next()) {
    if (req->WantReply()) (void)req->Reply(false, "");
  }
}

}  // namespace taskoro::sshd::transport
