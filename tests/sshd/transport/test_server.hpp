#pragma once
// A small SSH server made only of the transport's API, on a loopback port: it accepts keys from
// a table, opens "session" channels, refuses every other channel type, and runs a few commands
// that exercise the channel operations; "run <script>" runs a shell script through Pump, and
// "laterun <script>" does so after a pause.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sshd/transport/engine.hpp"
#include "sshd/transport/transport.hpp"

namespace taskoro::testing {

namespace transport = sshd::transport;

class TestServer {
 public:
  // Keys are accepted by wire encoding; the login's permissions hold "who" = the table's value.
  TestServer(std::shared_ptr<const transport::HostKey> hostKey,
             std::map<std::string, std::string> keys, std::vector<std::string> kex);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const { return port_; }
  // Later logins must end within `limit` of their accept.
  void BoundLogins(std::chrono::milliseconds limit) { loginLimit_ = limit; }
  // Later key look-ups count as refused, the service unavailable, after `timeout`.
  void BoundLookUps(std::chrono::milliseconds timeout) { lookUpTimeout_ = timeout; }
  // While held, key look-ups wait; once let go, they go on.
  void HoldLookUps(bool hold);
  // Closes every established connection from the server's side.
  void CloseAll();
  // Waits until `n` connections were accepted in all; false on timeout.
  bool WaitAccepted(int n);
  // Waits until no connection is served any more and joins their threads; false on timeout.
  bool WaitIdle();

  struct HandshakeError {
    std::string text;
    bool endOfStream = false;
  };
  std::vector<HandshakeError> HandshakeErrors() const;
  int CallbackCalls(const std::string& blob) const;
  std::vector<std::string> ChannelTypes() const;
  std::size_t FloodBytes() const { return floodBytes_; }
  std::size_t PumpsStarted() const { return pumpsStarted_; }
  // "wait" commands started, in all.
  std::size_t Waiting() const { return waiting_; }
  // How each "run" command's Pump ended, in order of ending.
  std::vector<transport::IoResult> PumpResults() const;

 private:
  void acceptLoop();
  void serve(int fd);
  void serveChannel(transport::AcceptedChannel accepted, const transport::SshServerConn& conn);
  void runCommand(transport::SshChannel& ch, transport::SshRequest& req,
                  const transport::SshServerConn& conn);
  // Runs `script` with sh, its streams carried by the channel's Pump; returns its exit status.
  std::uint32_t runProcess(transport::SshChannel& ch, const std::string& script);

  std::shared_ptr<const transport::ServerConfig> config_;
  std::map<std::string, std::string> keys_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> floodBytes_{0};
  std::atomic<std::size_t> pumpsStarted_{0};
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::chrono::milliseconds> loginLimit_{std::chrono::milliseconds(0)};
  std::atomic<std::chrono::milliseconds> lookUpTimeout_{std::chrono::milliseconds(0)};
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::condition_variable lookUpsOpen_;
  bool holdLookUps_ = false;
  int active_ = 0;
  int accepted_ = 0;
  std::vector<std::thread> connThreads_;
  std::vector<std::shared_ptr<transport::SshServerConn>> live_;
  std::vector<HandshakeError> errors_;
  std::map<std::string, int> calls_;
  std::vector<std::string> channelTypes_;
  std::vector<transport::IoResult> pumpResults_;
  std::unique_ptr<transport::Engine> engine_;  // first to go: its connections use the rest
};

}  // namespace taskoro::testing
