#include "sshd/transport/loop_connection.hpp"

#include <fmt/format.h>

#include "sshd/transport/disconnect.hpp"

namespace taskoro::sshd::transport {
namespace {

constexpr const char* kConnectionClosed = "connection closed";

class ServerConnImpl final : public SshServerConn {
 public:
  ServerConnImpl(std::shared_ptr<ConnMetadata> meta, SessionPermissions perms,
                 std::shared_ptr<ConnState> conn)
      : meta_(std::move(meta)), perms_(std::move(perms)), conn_(std::move(conn)) {}
  // The connection ends with its last owner.
  ~ServerConnImpl() override { Close(); }

  const SshConnMetadata& Metadata() const override { return *meta_; }
  const SessionPermissions& Permissions() const override { return perms_; }
  void Close() override {
    std::lock_guard lock(conn_->mu);
    if (conn_->ended) return;
    conn_->closeRequested = true;
    conn_->Wake();
  }

 private:
  std::shared_ptr<ConnMetadata> meta_;
  SessionPermissions perms_;
  std::shared_ptr<ConnState> conn_;
};

}  // namespace

// Posts at most one turn at a time. It holds the connection weakly and looks at it only on the
// loop, so that no other thread ever holds the last reference to it.
class LoopConnection::Kicker {
 public:
  Kicker(runtime::EventLoop& loop, std::weak_ptr<LoopConnection> conn)
      : loop_(loop), conn_(std::move(conn)) {}

  static void Kick(const std::shared_ptr<Kicker>& self) {
    if (self->posted_.exchange(true)) return;
    self->loop_.Post([self] {
      self->posted_ = false;
      if (auto conn = self->conn_.lock()) conn->turn(false);
    });
  }

 private:
  runtime::EventLoop& loop_;
  std::weak_ptr<LoopConnection> conn_;
  std::atomic<bool> posted_{false};
};

LoopConnection::LoopConnection(Home home, std::shared_ptr<const ServerConfig> config,
                               Established done)
    : home_(std::move(home)), config_(std::move(config)), done_(std::move(done)) {}

LoopConnection::~LoopConnection() {
  if (done_) report(util::Fail(kConnectionClosed));
}

void LoopConnection::Start(int fd, const std::string& remoteAddr, const LoginBounds& bounds) {
  home_.loop.AssertInLoop();
  kicker_ = std::make_shared<Kicker>(home_.loop, weak_from_this());
  auto login = Login::Begin(fd, remoteAddr, *config_);
  if (!login) {
    report(std::unexpected(login.error()));
    end();
    return;
  }
  login_ = std::move(*login);
  fd_ = login_->Fd();
  lookUpTimeout_ = bounds.LookUpTimeout;
  if (bounds.Deadline) {
    deadline_ = home_.loop.At(*bounds.Deadline, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->EndLogin(ErrLoginTimeExceeded());
    });
  }
  advanceLogin();
}

void LoopConnection::EndLogin(const Error& why) {
  home_.loop.AssertInLoop();
  if (!login_ || ended_) return;
  // Before the disconnect, which keeps a duplicate of the socket open for a while.
  unwatchSocket();
  login_->End(why);
  failLogin(why);
}

void LoopConnection::Close() {
  home_.loop.AssertInLoop();
  if (ended_) return;
  if (login_) {
    EndLogin(ErrLoginCut());
    return;
  }
  {
    std::lock_guard lock(conn_->mu);
    conn_->closeRequested = true;
  }
  turn(false);
}

void LoopConnection::onSocket(std::uint32_t) {
  auto keep = shared_from_this();  // the turn may end the connection
  if (login_) {
    advanceLogin();
  } else {
    turn(true);
  }
}

void LoopConnection::advanceLogin() {
  auto state = login_->Advance();
  if (!state) {
    failLogin(state.error());
    return;
  }
  switch (*state) {
    case Login::State::NeedSocket:
      watchSocket(login_->WantsWrite());
      return;
    case Login::State::NeedLookUp:
      lookUp();
      return;
    case Login::State::LoggedIn:
      loggedIn();
      return;
  }
}

namespace {

// A look-up given up is refused as one the database could not answer.
Error timedOut(runtime::Clock::duration timeout) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout).count();
  return Error(fmt::format("the key look-up took longer than {}s", seconds))
      .WithKind(Error::Kind::Unavailable);
}

}  // namespace

void LoopConnection::lookUp() {
  // The client waits for the answer; what else it sends meanwhile stays in the socket.
  unwatchSocket();
  const std::uint64_t seq = ++lookUpSeq_;
  auto job = [config = config_, meta = login_->Metadata(), key = login_->PendingLookUp().key,
              loop = &home_.loop, weak = weak_from_this(), seq] {
    Result<SessionPermissions> result = util::Fail("no public-key callback");
    if (config->OnPublicKey) {
      try {
        result = config->OnPublicKey(*meta, key);
      } catch (const std::exception& e) {
        result = util::Fail(e.what());
      }
    }
    loop->Post([weak, seq, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) self->lookedUp(seq, std::move(result));
    });
  };
  if (!home_.loginWorkers.Submit(std::move(job))) {
    lookedUp(
        seq,
        std::unexpected(
            util::Error("no thread for the key look-up").WithKind(util::Error::Kind::Unavailable)));
    return;
  }
  // A database that stops answering would hold the client for the time-out of every statement
  // the look-up makes; the client gets its answer within one bound instead, and the late
  // result is dropped.
  if (lookUpTimeout_) {
    lookUpTimer_ = home_.loop.At(runtime::Clock::now() + *lookUpTimeout_,
                                 [weak = weak_from_this(), seq, timeout = *lookUpTimeout_] {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   self->lookUpTimer_ = 0;
                                   self->lookedUp(seq, std::unexpected(timedOut(timeout)));
                                 });
  }
}

void LoopConnection::lookedUp(std::uint64_t seq, Result<SessionPermissions> result) {
  if (!login_ || ended_ || seq != lookUpSeq_) return;
  ++lookUpSeq_;  // answered: a later result of the same look-up is stale
  home_.loop.Cancel(std::exchange(lookUpTimer_, 0));
  login_->LookedUp(std::move(result));
  advanceLogin();
}

void LoopConnection::loggedIn() {
  home_.loop.Cancel(std::exchange(deadline_, 0));
  auto in = login_->Take();
  login_.reset();
  conn_ = std::make_shared<ConnState>([kicker = kicker_] { Kicker::Kick(kicker); }, home_.workers);
  session_ = std::make_unique<Session>(std::move(in.session), conn_, config_->AcceptEnv, home_.loop,
                                       home_.orphans, [kicker = kicker_] { Kicker::Kick(kicker); });
  ServerConnection established;
  established.Conn =
      std::make_shared<ServerConnImpl>(in.metadata, std::move(in.permissions), conn_);
  established.Channels = std::make_unique<QueueStream<SshNewChannel>>(conn_, conn_, &conn_->offers);
  established.GlobalRequests =
      std::make_unique<QueueStream<SshRequest>>(conn_, conn_, &conn_->globals);
  report(std::move(established));
  // Messages that came with the last login packet are queued already.
  turn(false);
}

void LoopConnection::turn(bool socketReady) {
  home_.loop.AssertInLoop();
  if (!session_ || ended_) return;
  if (!session_->Turn(socketReady)) {
    end();
    return;
  }
  watchSocket(session_->WantsWrite());
}

void LoopConnection::watchSocket(bool write) {
  const std::uint32_t events = EPOLLIN | (write ? std::uint32_t{EPOLLOUT} : 0);
  if (watch_ == 0) {
    watch_ = home_.loop.Watch(fd_, events, [this](std::uint32_t ready) { onSocket(ready); });
    if (watch_ == 0) {
      Close();
      return;
    }
  } else if (events != watching_) {
    home_.loop.Modify(watch_, events);
  }
  watching_ = events;
}

void LoopConnection::unwatchSocket() {
  if (watch_ == 0) return;
  const int open = session_ ? session_->Fd() : login_ ? login_->Fd() : -1;
  // libssh closes the socket itself when the peer fails or leaves.
  if (open == fd_) {
    home_.loop.Unwatch(watch_);
  } else {
    home_.loop.Forget(watch_);
  }
  watch_ = 0;
  watching_ = 0;
}

void LoopConnection::report(Result<ServerConnection> outcome) {
  auto shared = std::make_shared<Result<ServerConnection>>(std::move(outcome));
  // A stopped pool drops it: the connection then closes with its last owner.
  (void)home_.workers.Submit(
      [done = std::exchange(done_, nullptr), shared] { done(std::move(*shared)); });
}

void LoopConnection::failLogin(const Error& why) {
  home_.loop.Cancel(std::exchange(deadline_, 0));
  unwatchSocket();
  if (login_ && login_->TellsWhy()) login_->End(why);
  util::UniqueFd lingering = login_ ? login_->TakeLingering() : util::UniqueFd();
  login_.reset();  // closes the socket
  Linger(home_.loop, std::move(lingering));
  report(std::unexpected(why));
  end();
}

void LoopConnection::end() {
  if (std::exchange(ended_, true)) return;
  unwatchSocket();
  home_.loop.Cancel(std::exchange(deadline_, 0));
  home_.loop.Cancel(std::exchange(lookUpTimer_, 0));
  session_.reset();  // tells the client, when it is still there
  login_.reset();
  home_.gone(this);
}

}  // namespace taskoro::sshd::transport
