// Connection handling of the Server: host key, SSH configuration, one connection, one channel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "shared/util/hex.hpp"
#include "shared/util/net.hpp"
#include "sshd/server/server.hpp"

namespace taskoro::sshd::server {
namespace {

util::Result<std::string> readFile(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(util::Error::Errno(fmt::format("open {}", path), errno));
  std::string content;
  char buf[4096];
  for (;;) {
    auto n = ::read(fd.Get(), buf, sizeof buf);
    if (n == 0) return content;
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return std::unexpected(util::Error::Errno(fmt::format("read {}", path), errno));
    }
  }
}

}  // namespace

util::Result<std::shared_ptr<const transport::HostKey>> readPrivateKey(const std::string& path) {
  auto content = readFile(path);
  if (!content)
    return util::Fail(content.error(), fmt::format("Fail to load private key [{}]", path));
  auto key = transport::ParsePrivateKey(*content);
  if (!key) return util::Fail(key.error(), fmt::format("Fail to parse private key [{}]", path));
  return *key;
}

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

void Server::handleConn(util::UniqueFd conn, const transport::ServerConfig& cfg,
                        Admission::Ticket ticket, Clock::time_point accepted) {
  metrics::ConnectionMetrics::Open open(*ConnMetrics);
  transport::LoginBounds bounds{.Deadline = std::nullopt, .Abort = endLogins_.Get()};
  if (LoginGraceTime.count() > 0) bounds.Deadline = accepted + LoginGraceTime;
  // The header counts against the login time limit.
  auto headerDeadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(ProxyHeaderTimeout);
  if (bounds.Deadline) headerDeadline = std::min(headerDeadline, *bounds.Deadline);
  const auto client = clientAddress(conn.Get(), headerDeadline);
  if (!client) return;
  if (ProxyProtocolFrom && StartupAdmission) {
    if (auto moved = StartupAdmission->Move(ticket, SourceOfAddress(*client)); !moved) {
      dropped(*client, moved.error());
      return;
    }
  }
  Logger->Debugf("Handshaking for {}", *client);
  auto established = Handshake(conn.Release(), *client, cfg, bounds);
  ticket.Release();
  if (!established) {
    const auto& err = established.error();
    if (transport::IsEndOfStream(err)) {
      Logger->Infof("Handshaking was terminated: {}", err.what());
    } else {
      Logger->Infof("Error on handshaking: {}", err.what());
      ConnMetrics->Dropped(transport::IsLoginTimeExceeded(err)
                               ? metrics::DropReason::LoginTimeLimit
                               : metrics::DropReason::HandshakeError);
    }
    return;
  }
  auto sConn = established->Conn;
  open.LoggedIn();
  trackConn(sConn.get(), true);
  struct Untrack {
    Server* self;
    transport::SshServerConn* sConn;
    ~Untrack() {
      self->trackConn(sConn, false);
      sConn->Close();
    }
  } untrack{this, sConn.get()};

  const auto& meta = sConn->Metadata();
  const auto sessionID = util::HexString(meta.SessionID());
  Logger->Debugf("Connection from [{}] {} ({})", sessionID, meta.RemoteAddr(),
                 meta.ClientVersion());

  (void)startTask([sConn, requests = std::move(established->GlobalRequests)] {
    transport::DiscardRequests(*requests);
  });

  const auto deadLine = Clock::now() + ConnDeadline;
  auto done = std::make_shared<Event>();
  auto perms = std::make_shared<const transport::SessionPermissions>(sConn->Permissions());
  const bool looping =
      startTask([self = shared_from_this(), sConn, channels = std::move(established->Channels),
                 perms, sessionID, done] {
        while (auto newChan = channels->Next()) {
          if (newChan->ChannelType() == "session") {
            self->handleChannel(*newChan, perms, sessionID);
          } else {
            (void)newChan->Reject(transport::RejectionReason::UnknownChannelType,
                                  "unknown channel type");
          }
        }
        done->Set();
      });

  // Without a channel loop the connection has nothing to wait for and ends at once.
  if (looping && !done->WaitUntil(deadLine)) {
    Logger->Infof("deadline exceeded of channels handling [{}]", sessionID);
  }
}

void Server::handleChannel(transport::SshNewChannel& newChan,
                           const std::shared_ptr<const transport::SessionPermissions>& perms,
                           const std::string& sessionID) {
  auto accepted = newChan.Accept();
  if (!accepted) {
    Logger->Errorf("Error accepting channel: [{}] {}", sessionID, accepted.error().what());
    return;
  }
  auto ch = accepted->Channel;
  struct CloseChannel {
    transport::SshChannel& ch;
    ~CloseChannel() { (void)ch.Close(); }
  } closeChannel{*ch};
  const auto deadLine = Clock::now() + ChannelDeadline;

  auto wg = std::make_shared<WaitGroup>();
  bool commandStarted = false;
  while (std::shared_ptr<transport::SshRequest> req = accepted->Requests->Next()) {
    auto h = ChannelRequestMux.Find(req->Type());
    // A channel carries one command, as in OpenSSH: later ones are refused, no process started.
    if (h && std::exchange(commandStarted, true)) {
      Logger->Debugf("refused a second command on the channel [{}] [{}]", sessionID, req->Type());
      if (auto replied = req->Reply(false, ""); !replied) {
        Logger->Errorf("Failed other request reply: [{}] {}", sessionID, replied.error().what());
      }
      continue;
    }
    if (h) {
      wg->Add(1);
      if (!startTask([h, ch, req, perms, wg] {
            h->Serve(ch, req, *perms);
            wg->Done();
          })) {
        wg->Done();
      }
      continue;
    }
    Logger->Debugf("not support request type [{}] [{}]", sessionID, req->Type());
    if (auto replied = req->Reply(false, ""); !replied) {
      Logger->Errorf("Failed other request reply: [{}] {}", sessionID, replied.error().what());
    }
  }

  if (!wg->WaitUntil(deadLine)) {
    Logger->Infof("deadline exceeded of request handling [{}]", sessionID);
  }
}

}  // namespace taskoro::sshd::server
