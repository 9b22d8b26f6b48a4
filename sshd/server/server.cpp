/*
 * Runs the server's accept loop and its listener and connection bookkeeping. Serve loads the host
 * key, builds one shared config, starts or adopts the engine and registers its listener; then each
 * accepted socket is admitted, counted in connWg_ and handed to a worker job that runs handleConn.
 * Shutdown sets inShutdown_, closes the registered listeners under mu_, queues the shutdown hooks,
 * then waits for listenerWg_ and then connWg_ to reach zero. CutConnections closes the tracked
 * established connections when that wait runs out of time.
 */
#include "sshd/server/server.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "shared/util/defer.hpp"
#include "shared/util/duration.hpp"

namespace taskoro::sshd::server {
namespace {

constexpr auto firstAcceptDelay = std::chrono::milliseconds(5);
constexpr auto maxAcceptDelay = std::chrono::seconds(1);

// Accept failures that pass by themselves; the rest end the accept loop.
bool isTemporary(const util::Error& err) {
  // An error without an errno counts as 0, which is not listed, so it is fatal.
  switch (err.sysErrno().value_or(0)) {
    case EINTR:
    case EMFILE:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

}  // namespace

const util::Error& ErrServerClosed() {
  static const util::Error err("ssh: Server closed");
  return err;
}

bool IsErrServerClosed(const util::Error& err) { return err.SameAs(ErrServerClosed()); }

Server::~Server() {
  std::shared_ptr<transport::Engine> engine;
  {
    std::lock_guard lock(mu_);
    engine = std::move(engine_);
  }
  // Jobs still queued run to their end while everything they use is still here.
  if (engine) engine->Stop();
}

transport::Engine* Server::engine() {
  std::lock_guard lock(mu_);
  return engine_.get();
}

util::Result<void> Server::startEngine() {
  std::lock_guard lock(mu_);
  // A second Serve reuses the engine of the first; a preset Engine is shared, not started.
  if (engine_) return {};
  if (Engine) {
    engine_ = Engine;
    return {};
  }
  auto started = transport::Engine::Start({.Loops = EventLoops, .Workers = Workers});
  if (!started) return util::Fail(started.error(), "start the event loops");
  engine_ = std::move(*started);
  return {};
}

bool Server::startJob(std::function<void()> job) {
  auto* engine = this->engine();
  return engine != nullptr && engine->Run(std::move(job));
}

util::Result<void> Server::Serve(std::shared_ptr<Listener> ln) {
  listenerRegistration reg{std::move(ln)};
  auto key = readPrivateKey(PrivateKeyPath);
  if (!key) return std::unexpected(key.error());
  auto config = newServerConfig();
  config.HostKeySigner = *key;
  auto cfg = std::make_shared<const transport::ServerConfig>(std::move(config));
  if (auto started = startEngine(); !started) return std::unexpected(started.error());

  // Fails once Shutdown has set inShutdown_. The Defer then balances listenerWg_ on every later
  // return.
  if (!trackListener(&reg, true)) return std::unexpected(ErrServerClosed());
  util::Defer untrack([&] { trackListener(&reg, false); });

  std::chrono::milliseconds tempDelay{0};
  for (;;) {
    auto conn = reg.ln->Accept();
    if (conn) {
      // A successful accept resets the backoff.
      tempDelay = {};
      ConnMetrics->Accepted();
      const auto accepted = Clock::now();
      auto ticket = admit(conn->Get());
      // When admit returns nullopt, `conn` still owns the socket.
      if (!ticket) continue;  // its socket closes here
      // Counted from here, so that a shutdown also waits for the connections still logging in.
      connWg_.Add(1);
      auto pending = std::make_shared<Pending>(*ConnMetrics, std::move(*ticket), accepted);
      // Shared because std::function needs a copyable callable and UniqueFd is move-only.
      auto fd = std::make_shared<util::UniqueFd>(std::move(*conn));
      // Without a worker to take it the connection is dropped; its socket closes with the job.
      if (!startJob([this, fd, cfg, pending] { handleConn(std::move(*fd), cfg, pending); })) {
        connWg_.Done();
      }
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Shutdown closing the listener makes a blocked Accept fail; that failure is reported as
      // ErrServerClosed, not as an accept error.
      if (closed_) return std::unexpected(ErrServerClosed());
    }
    if (isTemporary(conn.error())) {
      // Backoff doubles from 5 ms: 5, 10, 20 … 640, then 1280 is capped to 1000 ms, where it
      // stays.
      tempDelay = tempDelay.count() == 0 ? firstAcceptDelay : tempDelay * 2;
      tempDelay = std::min<std::chrono::milliseconds>(tempDelay, maxAcceptDelay);
      Logger->Errorf("ssh: Temporary accept error: {}; retrying in {}", conn.error().what(),
                     util::FormatDuration(tempDelay));
      Sleep(tempDelay);
      continue;
    }
    Logger->Errorf("ssh: Fatal accept error: {}", conn.error().what());
    return std::unexpected(conn.error());
  }
}

util::Result<void> Server::Shutdown(const Deadline& deadline) {
  // Set before mu_ is taken: a Serve either registers first, and its listener is closed below, or
  // sees the flag in trackListener.
  inShutdown_.store(1);
  std::optional<util::Error> lnerr;
  {
    std::lock_guard lock(mu_);
    // Only the first Close error is kept, and it is returned only when both waits finish in time.
    lnerr = closeListenersLocked();
    closed_ = true;
    for (const auto& f : onShutdown_) {
      // Without an engine the hooks are not run; a refused Run is ignored.
      if (engine_) (void)engine_->Run(f);
    }
  }

  // Serve calls first, then connections: a Serve call still running may yet add a connection,
  // and a connection in its handshake may yet become an established one.
  const auto at = deadline.At();
  // Both waits share one deadline; when listeners time out, connections are not waited for.
  if (!listenerWg_.WaitUntil(at) || !connWg_.WaitUntil(at)) {
    return std::unexpected(deadline.Err());
  }
  if (lnerr) return std::unexpected(*lnerr);
  return {};
}

void Server::CutConnections() {
  std::vector<std::shared_ptr<transport::SshServerConn>> active;
  {
    std::lock_guard lock(mu_);
    if (engine_) engine_->EndLogins();
    active.assign(activeConn_.begin(), activeConn_.end());
  }
  // Outside the lock: a connection's end may finish its handling on this thread.
  for (const auto& sConn : active) sConn->Close();
}

bool Server::WaitForConnections(Clock::time_point deadline) const {
  return connWg_.WaitUntil(deadline);
}

void Server::RegisterOnShutdown(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onShutdown_.push_back(std::move(f));
}

int Server::CountActiveConn() {
  std::lock_guard lock(mu_);
  return static_cast<int>(activeConn_.size());
}

bool Server::trackListener(listenerRegistration* ln, bool add) {
  std::lock_guard lock(mu_);
  if (add) {
    if (shuttingDown()) return false;
    listeners_.insert(ln);
    listenerWg_.Add(1);
    return true;
  }
  listeners_.erase(ln);
  // Removal is harmless when closeListenersLocked already cleared the entry, and listenerWg_ still
  // drops.
  listenerWg_.Done();
  return true;
}

void Server::trackConn(const std::shared_ptr<transport::SshServerConn>& sConn, bool add) {
  std::lock_guard lock(mu_);
  if (add) {
    activeConn_.insert(sConn);
  } else {
    activeConn_.erase(sConn);
  }
  // Refreshed under the lock, so the lock-free read always shows a count that was exact at some
  // moment.
  activeConnSize_.store(static_cast<int>(activeConn_.size()), std::memory_order_relaxed);
}

std::optional<util::Error> Server::closeListenersLocked() {
  std::optional<util::Error> first;
  for (auto* reg : listeners_) {
    auto closed = reg->ln->Close();
    if (!closed && !first) first = closed.error();
  }
  // Cleared so a later Shutdown does not close these listeners again.
  listeners_.clear();
  return first;
}

}  // namespace taskoro::sshd::server
