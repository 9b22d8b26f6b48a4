// Connection handling of the Server: host key, SSH configuration, one connection, one channel.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "shared/util/hex.hpp"
#include "shared/util/net.hpp"
#include "shared/util/util.hpp"
#include "sshd/server/server.hpp"
#include "sshd/transport/host_key.hpp"

namespace taskoro::sshd::server {

// Loads the key file, then parses it; either failure is returned wrapped with the path.
util::Result<std::shared_ptr<const transport::HostKey>> readPrivateKey(const std::string& path) {
  auto content = util::LoadDataFrom(path);
  if (!content)
    return util::Fail(content.error(), fmt::format("Fail to load private key [{}]", path));
  auto key = transport::ParsePrivateKey(*content);
  if (!key) return util::Fail(key.error(), fmt::format("Fail to parse private key [{}]", path));
  return *key;
}

// If the handler fails, its result is returned unchanged, so the second debug line appears only on
// success.
transport::ServerConfig Server::newServerConfig() const {
  transport::ServerConfig cfg;
  cfg.Version = Version;
  cfg.KeyExchanges = KeyExchanges;
  cfg.AcceptEnv = AcceptEnv;
  cfg.OnPublicKey = [logger = Logger, handler = PublicKeyHandler](
                        transport::SshConnMetadata& conn,
                        const transport::SshPublicKey& key) -> util::Result<SessionPermissions> {
    logger->Debug("Start client offers a public key for authentication.");
    auto perms = handler->Serve(conn, key);
    if (!perms) return perms;
    logger->Debug("Finish client offers a public key for authentication.");
    return perms;
  };
  return cfg;
}

// When admission is off, this returns an empty ticket that holds no place. nullopt means the
// connection was refused, and dropped has already counted and logged it. A failed getpeername
// leaves AF_UNSPEC, which gives an uncapped empty source.
std::optional<Admission::Ticket> Server::admit(int conn) const {
  if (!StartupAdmission) return Admission::Ticket();
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
    peer.ss_family = AF_UNSPEC;
  // Behind balancers the peer is a balancer: the client's own source is judged once its PROXY
  // header has been read.
  auto ticket = StartupAdmission->Admit(ProxyProtocolFrom ? std::string() : SourceOf(peer));
  if (ticket) return std::move(*ticket);
  dropped(util::AddressText(peer, len), ticket.error());
  return std::nullopt;
}

void Server::dropped(const std::string& remoteAddr, const Refusal& refusal) const {
  ConnMetrics->Dropped(metrics::DropReason::Caps);
  // One fixed message, so that the logger's sampling thins out a flood of these lines.
  const bool perSource = refusal.Why == Refusal::Cause::PerSource;
  Logger->Infow("Dropped a connection that has not logged in", "remote_addr", remoteAddr, "limit",
                perSource ? "per-source-max-startups" : "max-startups", "not_logged_in",
                refusal.Count);
}

// A logged-in connection: its channels are handled side by side, at most MaxSessions at once,
// until the stream of offers has ended and every channel is done, or the connection deadline
// passes.
struct Server::Connection {
  std::unique_ptr<metrics::ConnectionMetrics::Open> open;
  std::shared_ptr<transport::SshServerConn> sConn;
  std::unique_ptr<transport::ChannelStream> channels;
  std::shared_ptr<const transport::SessionPermissions> perms;
  std::string sessionID;
  std::atomic<runtime::EventLoop::Id> deadline{0};  // its job may run before it is stored
  // Set by the first call to finish; the deadline timer and the last channel both call finish, and
  // the later call returns at once.
  std::atomic<bool> finished{false};
  std::mutex mu;
  // Raised by takeSessionPlace before a channel is accepted and lowered by leaveSessionPlace.
  // Together with offersEnded it decides when the connection finishes.
  std::size_t openChannels = 0;  // accepted and not done
  bool offersEnded = false;
};

// One accepted channel: each request starts at once; the channel is done once its requests
// have ended and their handlers have finished, or its deadline has passed.
struct Server::ChannelHandling {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<transport::SshChannel> ch;
  std::unique_ptr<transport::RequestStream> requests;
  std::atomic<runtime::EventLoop::Id> deadline{0};
  std::mutex mu;
  // Raised for each started handler and lowered by that handler's served callback. Together with
  // requestsEnded it decides when the channel is done.
  int running = 0;  // handlers that have not finished
  bool requestsEnded = false;
  bool commandStarted = false;
  // Lets channelDone act once, whether it is reached by the deadline or by the last handler.
  bool done = false;
};

// Reads the client address, from the PROXY header when one is configured, then recounts the ticket
// under that client's source, then hands the descriptor to the handshake. Each early return calls
// connWg_.Done; once the handshake is started, established makes that call instead.
void Server::handleConn(util::UniqueFd conn,
                        const std::shared_ptr<const transport::ServerConfig>& cfg,
                        std::shared_ptr<Pending> pending) {
  transport::LoginBounds bounds{.Deadline = std::nullopt};
  if (LoginGraceTime.count() > 0) bounds.Deadline = pending->accepted + LoginGraceTime;
  if (KeyLookUpTimeout.count() > 0) {
    bounds.LookUpTimeout = std::chrono::duration_cast<Clock::duration>(KeyLookUpTimeout);
  }
  // The header counts against the login time limit.
  auto headerDeadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(ProxyHeaderTimeout);
  // With LoginGraceTime 120 s and the connection accepted 118 s ago, a 5 s ProxyHeaderTimeout is
  // cut to the 2 s that are left.
  if (bounds.Deadline) headerDeadline = std::min(headerDeadline, *bounds.Deadline);
  const auto client = clientAddress(conn.Get(), headerDeadline);
  if (!client) {
    connWg_.Done();
    return;
  }
  if (ProxyProtocolFrom && StartupAdmission) {
    // admit counted such a connection under the empty source. The move therefore adds the client's
    // first per-source count, and forgetting the empty source changes nothing.
    if (auto moved = StartupAdmission->Move(pending->ticket, SourceOfAddress(*client)); !moved) {
      dropped(*client, moved.error());
      connWg_.Done();
      return;
    }
  }
  Logger->Debugf("Handshaking for {}", *client);
  auto done = [this, pending](util::Result<transport::ServerConnection> outcome) {
    established(std::move(outcome), pending);
  };
  if (Handshake) {
    // Release takes the descriptor out of conn, so conn no longer closes it. done runs established
    // with either outcome.
    Handshake(conn.Release(), *client, cfg, bounds, std::move(done));
    return;
  }
  auto* engine = this->engine();
  if (engine == nullptr) {
    // Without an engine, established sees a failure and, as for a failed handshake, releases the
    // ticket and the wait-group count.
    done(util::Fail("no engine"));
    return;
  }
  engine->Serve(conn.Release(), *client, cfg, bounds, std::move(done));
}

void Server::established(util::Result<transport::ServerConnection> outcome,
                         std::shared_ptr<Pending> pending) {
  // The place is given up on either outcome, since the connection is then either logged in or
  // gone.
  pending->ticket.Release();
  if (!outcome) {
    const auto& err = outcome.error();
    // A peer that closed the stream is logged but not counted as a drop.
    if (transport::IsEndOfStream(err)) {
      Logger->Infof("Handshaking was terminated: {}", err.what());
    } else {
      Logger->Infof("Error on handshaking: {}", err.what());
      ConnMetrics->Dropped(transport::IsLoginTimeExceeded(err)
                               ? metrics::DropReason::LoginTimeLimit
                               : metrics::DropReason::HandshakeError);
    }
    pending->open.reset();
    connWg_.Done();
    return;
  }
  auto c = std::make_shared<Connection>();
  c->open = std::move(pending->open);
  c->open->LoggedIn();
  c->sConn = outcome->Conn;
  c->channels = std::move(outcome->Channels);
  c->perms = std::make_shared<const transport::SessionPermissions>(c->sConn->Permissions());
  // Paired with the trackConn(..., false) call in finish.
  trackConn(c->sConn, true);

  const auto& meta = c->sConn->Metadata();
  c->sessionID = util::HexString(meta.SessionID());
  Logger->Debugf("Connection from [{}] {} ({})", c->sessionID, meta.RemoteAddr(),
                 meta.ClientVersion());

  transport::DiscardRequests(std::move(outcome->GlobalRequests));
  if (auto* engine = this->engine()) {
    // The timer holds only a weak pointer, so if the connection has been freed before the deadline
    // the timer does nothing. finish cancels the timer otherwise.
    c->deadline =
        engine->At(Clock::now() + std::chrono::duration_cast<Clock::duration>(ConnDeadline),
                   [this, weak = std::weak_ptr(c)] {
                     auto c = weak.lock();
                     if (!c) return;
                     Logger->Infof("deadline exceeded of channels handling [{}]", c->sessionID);
                     finish(c);
                   });
  }
  nextChannel(c);
}

void Server::finish(const std::shared_ptr<Connection>& c) {
  // The exchange lets only the first of the deadline timer, the end of offers and the last channel
  // close the connection and call connWg_.Done.
  if (c->finished.exchange(true)) return;
  if (auto* engine = this->engine()) engine->Cancel(c->deadline);
  trackConn(c->sConn, false);
  c->sConn->Close();
  c->open.reset();
  connWg_.Done();
}

// Each callback calls nextChannel again, so offers are taken one at a time. A null offer means the
// stream has ended.
void Server::nextChannel(const std::shared_ptr<Connection>& c) {
  auto& channels = *c->channels;
  channels.NextThen([this, c](std::unique_ptr<transport::SshNewChannel> newChan) {
    if (!newChan) {
      bool idle = false;
      {
        std::lock_guard lock(c->mu);
        c->offersEnded = true;
        idle = c->openChannels == 0;
      }
      if (idle) finish(c);
      return;
    }
    // Only session channels are served. Either rejection is followed by the next offer whatever
    // its result.
    if (newChan->ChannelType() != "session") {
      (void)newChan->Reject(transport::RejectionReason::UnknownChannelType, "unknown channel type");
    } else if (!takeSessionPlace(*c)) {
      Logger->Infof("refused a channel beyond --max-sessions {} [{}]", MaxSessions, c->sessionID);
      (void)newChan->Reject(transport::RejectionReason::Prohibited,
                            "too many sessions on this connection");
    } else {
      handleChannel(c, std::move(newChan));
    }
    nextChannel(c);
  });
}

// MaxSessions 0 means no limit. With MaxSessions 2 and two channels open, a third is refused until
// a channelDone calls leaveSessionPlace.
bool Server::takeSessionPlace(Connection& c) const {
  std::lock_guard lock(c.mu);
  if (MaxSessions > 0 && c.openChannels >= MaxSessions) return false;
  ++c.openChannels;
  return true;
}

void Server::leaveSessionPlace(const std::shared_ptr<Connection>& c) {
  bool idle = false;
  {
    std::lock_guard lock(c->mu);
    // Finishes only when the last channel leaves after offers have ended. If offers end while no
    // channel is open, nextChannel finishes the connection instead.
    idle = --c->openChannels == 0 && c->offersEnded;
  }
  if (idle) finish(c);
}

void Server::handleChannel(const std::shared_ptr<Connection>& c,
                           std::unique_ptr<transport::SshNewChannel> newChan) {
  // A failed accept gives back the place that takeSessionPlace took.
  auto accepted = newChan->Accept();
  if (!accepted) {
    Logger->Errorf("Error accepting channel: [{}] {}", c->sessionID, accepted.error().what());
    leaveSessionPlace(c);
    return;
  }
  auto h = std::make_shared<ChannelHandling>();
  h->conn = c;
  h->ch = accepted->Channel;
  h->requests = std::move(accepted->Requests);
  if (auto* engine = this->engine()) {
    // As with the connection deadline, a weak pointer lets a freed channel's timer do nothing;
    // channelDone cancels the timer otherwise.
    h->deadline = engine->At(
        Clock::now() + std::chrono::duration_cast<Clock::duration>(ChannelDeadline),
        [this, weak = std::weak_ptr(h)] {
          auto h = weak.lock();
          if (!h) return;
          Logger->Infof("deadline exceeded of request handling [{}]", h->conn->sessionID);
          channelDone(h);
        });
  }
  nextRequest(h);
}

// Requests are taken one at a time, each callback asking for the next. A null request means the
// channel's request stream has ended.
void Server::nextRequest(const std::shared_ptr<ChannelHandling>& h) {
  auto& requests = *h->requests;
  requests.NextThen([this, h](std::unique_ptr<transport::SshRequest> req) {
    if (!req) {
      bool idle = false;
      {
        std::lock_guard lock(h->mu);
        h->requestsEnded = true;
        idle = h->running == 0;
      }
      if (idle) channelDone(h);
      return;
    }
    handleRequest(h, std::move(req));
    nextRequest(h);
  });
}

void Server::handleRequest(const std::shared_ptr<ChannelHandling>& h,
                           std::shared_ptr<transport::SshRequest> req) {
  const auto& sessionID = h->conn->sessionID;
  // A request type with no handler is refused. Of the request types that have one, only the first
  // on a channel starts a job.
  auto handler = ChannelRequestMux.Find(req->Type());
  bool refuse = handler == nullptr;
  if (handler) {
    std::lock_guard lock(h->mu);
    // A channel carries one command, as in OpenSSH: later ones are refused, no process started.
    refuse = std::exchange(h->commandStarted, true);
    if (refuse) {
      Logger->Debugf("refused a second command on the channel [{}] [{}]", sessionID, req->Type());
    } else {
      // Counted before the job starts, so the served callback cannot bring running below zero.
      ++h->running;
    }
  } else {
    Logger->Debugf("not support request type [{}] [{}]", sessionID, req->Type());
  }
  if (refuse) {
    if (auto replied = req->Reply(false, ""); !replied) {
      Logger->Errorf("Failed other request reply: [{}] {}", sessionID, replied.error().what());
    }
    return;
  }
  // The record is the logging middleware's; here only the end counts.
  const auto served = [this, h](const RequestRecord&) {
    bool idle = false;
    {
      std::lock_guard lock(h->mu);
      idle = --h->running == 0 && h->requestsEnded;
    }
    if (idle) channelDone(h);
  };
  // The handler calls `served` once the request is served to its end, from whichever thread
  // ends it; `h` keeps the permissions alive until then.
  if (!startJob(
          [handler, h, req, served] { handler->Serve(h->ch, req, *h->conn->perms, served); })) {
    // If the job cannot be started, the handler never calls served, so it is called here to undo
    // the count and possibly end the channel.
    served({});
  }
}

// Runs once per channel: it cancels the deadline, closes the channel, then gives back the place,
// which may finish the connection. A handler still running after the deadline later calls served,
// reaches this point again and returns, because done is set.
void Server::channelDone(const std::shared_ptr<ChannelHandling>& h) {
  {
    std::lock_guard lock(h->mu);
    if (std::exchange(h->done, true)) return;
  }
  if (auto* engine = this->engine()) engine->Cancel(h->deadline);
  (void)h->ch->Close();
  leaveSessionPlace(h->conn);
}

}  // namespace taskoro::sshd::server
