#pragma once
// One connection on the event loop that owns it, from the accepted socket to the close: its
// login, then its established session. Everything here runs on that loop, except Kick.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sshd/runtime/event_loop.hpp"
#include "sshd/runtime/worker_pool.hpp"
#include "sshd/transport/conn_state.hpp"
#include "sshd/transport/login.hpp"
#include "sshd/transport/session.hpp"

namespace taskoro::sshd::transport {

class LoopConnection : public std::enable_shared_from_this<LoopConnection> {
 public:
  struct Home {
    runtime::EventLoop& loop;
    runtime::WorkerPool& workers;
    runtime::WorkerPool& loginWorkers;  // key look-ups
    Orphanage& orphans;
    // Called once the connection has ended; the caller drops its last reference.
    std::function<void(LoopConnection*)> gone;
  };

  LoopConnection(Home home, std::shared_ptr<const ServerConfig> config, Established done);
  // Reports "connection closed" to a login that never got its outcome.
  ~LoopConnection();
  LoopConnection(const LoopConnection&) = delete;
  LoopConnection& operator=(const LoopConnection&) = delete;

  // Begins the login on `fd`, which it takes over.
  void Start(int fd, const std::string& remoteAddr, const LoginBounds& bounds);
  // Ends the login with `why` when it is still under way.
  void EndLogin(const Error& why);
  // Ends the connection now, logged in or not.
  void Close();

 private:
  // Asks the loop for a turn of the session; any thread.
  class Kicker;

  void onSocket(std::uint32_t events);
  void advanceLogin();
  void lookUp();
  // The result of look-up `seq`; one that was given up already is dropped.
  void lookedUp(std::uint64_t seq, Result<SessionPermissions> result);
  void loggedIn();
  void turn(bool socketReady);
  void watchSocket(bool write);
  void unwatchSocket();
  void report(Result<ServerConnection> outcome);
  void failLogin(const Error& why);
  void end();

  Home home_;
  std::shared_ptr<const ServerConfig> config_;
  Established done_;
  std::shared_ptr<Kicker> kicker_;
  std::unique_ptr<Login> login_;
  std::shared_ptr<ConnState> conn_;
  std::unique_ptr<Session> session_;
  int fd_ = -1;
  runtime::EventLoop::Id watch_ = 0;
  std::uint32_t watching_ = 0;
  runtime::EventLoop::Id deadline_ = 0;
  std::optional<std::chrono::steady_clock::duration> lookUpTimeout_;
  std::uint64_t lookUpSeq_ = 0;  // the look-up under way
  runtime::EventLoop::Id lookUpTimer_ = 0;
  bool ended_ = false;
};

}  // namespace taskoro::sshd::transport
