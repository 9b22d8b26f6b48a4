#pragma once
// The SSH server: accept loop, bookkeeping of listeners and connections, graceful shutdown, and
// the handling of one connection (handshake, "session" channels side by side, request
// dispatch). Connections run on the transport's engine (see sshd/transport/engine.hpp for the
// threads): each step of their handling is a short job on its workers; an idle connection and
// a running command hold no thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "shared/util/cidr.hpp"
#include "shared/util/error.hpp"
#include "shared/util/unique_fd.hpp"
#include "sshd/metrics/connection_metrics.hpp"
#include "sshd/server/admission.hpp"
#include "sshd/server/deadline.hpp"
#include "sshd/server/handler.hpp"
#include "sshd/server/listener.hpp"
#include "sshd/server/sync.hpp"
#include "sshd/transport/engine.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::sshd::server {

// The error Serve returns when it stops because of a shutdown: "ssh: Server closed".
const util::Error& ErrServerClosed();
// Whether `err` is ErrServerClosed itself rather than any other error.
bool IsErrServerClosed(const util::Error& err);

// How long a balancer has to send its PROXY header after the connection is accepted (less when
// the login time limit ends sooner).
inline constexpr std::chrono::seconds kProxyHeaderTimeout{10};

// Reads and parses the host key at `path`; encrypted keys are refused.
util::Result<std::shared_ptr<const transport::HostKey>> readPrivateKey(const std::string& path);

// One server for the whole run.
class Server {
 public:
  // Starts the SSH handshake on an accepted socket, taking ownership of it, within `bounds`;
  // `remoteAddr` is the client's address. `done` gets the outcome on a worker.
  using HandshakeFunc = std::function<void(
      int fd, const std::string& remoteAddr, std::shared_ptr<const transport::ServerConfig> cfg,
      const transport::LoginBounds& bounds, transport::Established done)>;

  Server() = default;
  // Ends every connection still open and joins every thread the server started.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before the first Serve, then only read.
  std::shared_ptr<logger::Logger> Logger;
  std::string Version;
  std::string PrivateKeyPath;
  std::vector<std::string> KeyExchanges;
  // Environment variables a client may set on a channel for its later requests.
  transport::AcceptedEnv AcceptEnv;
  PublicKeyHandlerPtr PublicKeyHandler;
  server::ChannelRequestMux ChannelRequestMux;
  std::shared_ptr<metrics::ConnectionMetrics> ConnMetrics =
      std::make_shared<metrics::ConnectionMetrics>();

  // How a connection's handshake runs; empty: on the engine. Tests put a fake transport here.
  HandshakeFunc Handshake;
  // The engine that runs connections and the handlers' jobs; when none is set, the first Serve
  // starts one of EventLoops loops (0: one per core) and Workers.
  std::shared_ptr<transport::Engine> Engine;
  unsigned EventLoops = 0;
  runtime::WorkerPool::Limits Workers{};
  // Channels of one connection open at once; an offer beyond them is refused (0: no limit).
  std::size_t MaxSessions = 10;
  // A connection that has not logged in this long after its accept is closed; 0: never.
  std::chrono::nanoseconds LoginGraceTime{0};
  // A key look-up that has not answered this long refuses the key, however many database
  // statements it waits for; 0: no bound.
  std::chrono::nanoseconds KeyLookUpTimeout{0};
  // Judges every accepted connection before any work is spent on it; null admits all.
  std::shared_ptr<server::Admission> StartupAdmission;
  // A connection is closed this long after its handshake.
  std::chrono::nanoseconds ConnDeadline = std::chrono::seconds(11400);
  // A channel waits this long, from its acceptance, for its request handlers.
  std::chrono::nanoseconds ChannelDeadline = std::chrono::seconds(10800);
  // When set, connections are taken only from these balancers, and each must start with a
  // PROXY header whose source address then stands for the client.
  std::optional<std::vector<util::Cidr>> ProxyProtocolFrom;
  std::chrono::nanoseconds ProxyHeaderTimeout = kProxyHeaderTimeout;
  // How the accept loop waits out a temporary accept error; tests take the waits down instead.
  std::function<void(std::chrono::milliseconds)> Sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };

  // Serves `ln` until a shutdown (ErrServerClosed), a fatal accept error or a host key failure.
  // Never returns success.
  util::Result<void> Serve(std::shared_ptr<Listener> ln);
  // Closes the listeners, starts the shutdown hooks and waits until every Serve call has
  // returned and every connection, logged in or still logging in, has ended, or `deadline` is
  // reached.
  util::Result<void> Shutdown(const Deadline& deadline);
  // For a shutdown whose time is up: ends every login still under way and closes every
  // established connection; their handling still runs to its end (and their log lines).
  void CutConnections();
  // Waits until every accepted connection has ended or `deadline` has passed; returns whether
  // they all ended.
  bool WaitForConnections(Clock::time_point deadline) const;
  // `f` runs as a job of its own when a later Shutdown begins.
  void RegisterOnShutdown(std::function<void()> f);
  // Established connections, counted under the lock.
  int CountActiveConn();
  // The same number without taking the lock; it may be momentarily stale.
  int ActiveConnSize() const { return activeConnSize_.load(std::memory_order_relaxed); }

 private:
  struct listenerRegistration {
    std::shared_ptr<Listener> ln;
  };
  // A connection's handling once it is logged in, and one channel's (conn.cpp).
  struct Connection;
  struct ChannelHandling;
  // What a connection holds from its admission until its login ends.
  struct Pending {
    Pending(metrics::ConnectionMetrics& metrics, Admission::Ticket t, Clock::time_point at)
        : open(std::make_unique<metrics::ConnectionMetrics::Open>(metrics)),
          ticket(std::move(t)),
          accepted(at) {}
    std::unique_ptr<metrics::ConnectionMetrics::Open> open;
    Admission::Ticket ticket;
    Clock::time_point accepted;
  };

  // The engine, once Serve has one; nullptr before.
  transport::Engine* engine();
  // Takes Engine, or starts one when none was set.
  util::Result<void> startEngine();

  transport::ServerConfig newServerConfig() const;
  // The place of the connection `conn` among those not logged in yet; nullopt when it is dropped.
  std::optional<Admission::Ticket> admit(int conn) const;
  // Logs and counts a connection dropped by the caps; `remoteAddr` is its client's address.
  void dropped(const std::string& remoteAddr, const Refusal& refusal) const;
  void handleConn(util::UniqueFd conn, const std::shared_ptr<const transport::ServerConfig>& cfg,
                  std::shared_ptr<Pending> pending);
  void established(util::Result<transport::ServerConnection> outcome,
                   std::shared_ptr<Pending> pending);
  // The address that stands for the client of `fd` ("192.0.2.7:5000"): its peer's, or behind a
  // balancer the source of the PROXY header, read until `deadline`. nullopt when the connection
  // is to be closed.
  std::optional<std::string> clientAddress(int fd, Clock::time_point deadline);
  // Ends the handling of `c` (once): it closes and stops counting.
  void finish(const std::shared_ptr<Connection>& c);
  void nextChannel(const std::shared_ptr<Connection>& c);
  // A place among the connection's open channels; false when MaxSessions are open.
  bool takeSessionPlace(Connection& c) const;
  // A channel is done; the connection ends once its offers have ended and none is left.
  void leaveSessionPlace(const std::shared_ptr<Connection>& c);
  void handleChannel(const std::shared_ptr<Connection>& c,
                     std::unique_ptr<transport::SshNewChannel> newChan);
  void nextRequest(const std::shared_ptr<ChannelHandling>& h);
  void handleRequest(const std::shared_ptr<ChannelHandling>& h,
                     std::shared_ptr<transport::SshRequest> req);
  // Ends the handling of `h` (once): the channel closes and gives up its place.
  void channelDone(const std::shared_ptr<ChannelHandling>& h);
  // Runs `job` on a worker; false when none can take it.
  bool startJob(std::function<void()> job);

  bool trackListener(listenerRegistration* ln, bool add);
  void trackConn(const std::shared_ptr<transport::SshServerConn>& sConn, bool add);
  bool shuttingDown() const { return inShutdown_.load() != 0; }
  std::optional<util::Error> closeListenersLocked();

  std::atomic<int> inShutdown_{0};
  std::mutex mu_;
  std::unordered_set<listenerRegistration*> listeners_;
  WaitGroup listenerWg_;
  std::unordered_set<std::shared_ptr<transport::SshServerConn>> activeConn_;
  std::atomic<int> activeConnSize_{0};
  WaitGroup connWg_;     // every connection from its accept to the end of its handling
  bool closed_ = false;  // set once by Shutdown, under mu_
  std::vector<std::function<void()>> onShutdown_;
  std::shared_ptr<transport::Engine> engine_;  // under mu_; set once
};

}  // namespace taskoro::sshd::server
