#include "tests/sshd/transport/test_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "shared/util/net.hpp"
#include "sshd/transport/wire.hpp"
#include "tests/support/sockets.hpp"

namespace taskoro::testing {

using namespace sshd::transport;  // the API the server is made of
namespace {

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool writeAll(SshChannel& ch, const std::string& text) {
  auto r = ch.Write(std::span<const char>(text.data(), text.size()));
  return !r.err && r.n == text.size();
}

}  // namespace

TestServer::TestServer(std::shared_ptr<const HostKey> hostKey,
                       std::map<std::string, std::string> keys, std::vector<std::string> kex)
    : keys_(std::move(keys)) {
  auto config = std::make_shared<ServerConfig>();
  config->Version = "SSH-2.0-Taskoro_2.0";
  config->KeyExchanges = std::move(kex);
  config->HostKeySigner = std::move(hostKey);
  config->OnPublicKey = [this](SshConnMetadata&,
                               const SshPublicKey& key) -> Result<SessionPermissions> {
    std::unique_lock lock(mu_);
    lookUpsOpen_.wait(lock, [this] { return !holdLookUps_; });
    ++calls_[key.Blob];
    auto it = keys_.find(key.Blob);
    if (it == keys_.end()) return util::Fail("unknown key");
    SessionPermissions perms;
    perms.Extensions["who"] = it->second;
    return perms;
  };
  config_ = std::move(config);
  // Idle workers end at once, so that tests can count threads.
  const sshd::runtime::WorkerPool::Limits idleEndsAtOnce{.KeepIdle = 0,
                                                         .IdleTime = std::chrono::milliseconds(20)};
  auto engine =
      Engine::Start({.Loops = 2, .Workers = idleEndsAtOnce, .LoginWorkers = idleEndsAtOnce});
  if (!engine) throw std::runtime_error(engine.error().what());
  engine_ = std::move(*engine);

  listenFd_ = ListeningTCP().Release();
  if (listenFd_ < 0) throw std::runtime_error("cannot listen on loopback");
  port_ = PortOf(listenFd_);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void TestServer::HoldLookUps(bool hold) {
  std::lock_guard lock(mu_);
  holdLookUps_ = hold;
  lookUpsOpen_.notify_all();
}

TestServer::~TestServer() {
  HoldLookUps(false);
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  CloseAll();
  WaitIdle();
}

void TestServer::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto& conn : live_) conn->Close();
}

void TestServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // As the daemon's listener does.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mu_);
    ++active_;
    ++accepted_;
    idle_.notify_all();
    connThreads_.emplace_back([this, fd] {
      serve(fd);
      std::lock_guard lock(mu_);
      --active_;
      idle_.notify_all();
    });
  }
}

bool TestServer::WaitAccepted(int n) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, std::chrono::seconds(20), [this, n] { return accepted_ >= n; });
}

bool TestServer::WaitIdle() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    if (!idle_.wait_for(lock, std::chrono::seconds(20), [this] { return active_ == 0; })) {
      return false;
    }
    threads = std::move(connThreads_);
  }
  for (auto& t : threads) t.join();
  return true;
}

std::vector<TestServer::HandshakeError> TestServer::HandshakeErrors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

int TestServer::CallbackCalls(const std::string& blob) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(blob);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> TestServer::ChannelTypes() const {
  std::lock_guard lock(mu_);
  return channelTypes_;
}

void TestServer::serve(int fd) {
  LoginBounds bounds;
  if (const auto limit = loginLimit_.load(); limit.count() > 0) {
    bounds.Deadline = std::chrono::steady_clock::now() + limit;
  }
  if (const auto timeout = lookUpTimeout_.load(); timeout.count() > 0) {
    bounds.LookUpTimeout = timeout;
  }
  auto outcome = std::make_shared<std::promise<Result<ServerConnection>>>();
  auto done = outcome->get_future();
  engine_->Serve(fd, util::PeerAddress(fd), config_, bounds,
                 [outcome](Result<ServerConnection> r) { outcome->set_value(std::move(r)); });
  auto established = done.get();
  if (!established) {
    std::lock_guard lock(mu_);
    errors_.push_back({established.error().what(), IsEndOfStream(established.error())});
    return;
  }
  std::shared_ptr<SshServerConn> conn = established->Conn;
  {
    std::lock_guard lock(mu_);
    live_.push_back(conn);
  }
  DiscardRequests(std::move(established->GlobalRequests));
  while (auto offer = established->Channels->Next()) {
    {
      std::lock_guard lock(mu_);
      channelTypes_.push_back(offer->ChannelType());
    }
    if (offer->ChannelType() != "session") {
      (void)offer->Reject(RejectionReason::UnknownChannelType, "unknown channel type");
      continue;
    }
    if (auto accepted = offer->Accept()) serveChannel(std::move(*accepted), *conn);
  }
  conn->Close();
  std::lock_guard lock(mu_);
  std::erase(live_, conn);
}

void TestServer::serveChannel(AcceptedChannel accepted, const SshServerConn& conn) {
  std::vector<std::thread> handlers;
  auto ch = accepted.Channel;
  while (std::shared_ptr<SshRequest> req = accepted.Requests->Next()) {
    if (req->Type() != "exec") {
      (void)req->Reply(false, "");
      continue;
    }
    handlers.emplace_back([this, ch, req, &conn] { runCommand(*ch, *req, conn); });
  }
  for (auto& t : handlers) t.join();
  (void)ch->Close();
}

void TestServer::runCommand(SshChannel& ch, SshRequest& req, const SshServerConn& conn) {
  std::size_t pos = 0;
  const std::string command(wire::ReadString(req.Payload(), pos).value_or(""));
  (void)req.Reply(true, "");
  std::uint32_t code = 0;
  std::string buf(32 * 1024, '\0');
  if (command == "echo" || command == "lazyecho") {
    // Copies the client's data back until its end; the lazy one first lets the input pile up,
    // so that libssh has to keep what the channel's buffer cannot take.
    if (command == "lazyecho") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (;;) {
      auto r = ch.Read(std::span<char>(buf.data(), buf.size()));
      if (r.n == 0) break;
      if (!writeAll(ch, buf.substr(0, r.n))) break;
    }
  } else if (command == "whoami") {
    writeAll(ch, conn.Permissions().Get("who") + "\n");
  } else if (command == "sid") {
    const auto handshake = conn.Metadata().Handshake();
    const auto kex = handshake && handshake->Algorithms ? handshake->Algorithms->Kex : "";
    writeAll(ch, kex + " " + hex(conn.Metadata().SessionID()) + "\n");
  } else if (command.starts_with("fail ")) {
    const std::string msg = "failing on purpose\n";
    (void)ch.WriteStderr(std::span<const char>(msg.data(), msg.size()));
    code = static_cast<std::uint32_t>(std::stoi(command.substr(5)));
  } else if (command == "flood") {
    while (writeAll(ch, buf)) floodBytes_ += buf.size();
  } else if (command.starts_with("run ")) {
    code = runProcess(ch, command.substr(4));
  } else if (command.starts_with("laterun ")) {
    // The client's data arrives before the process: the channel's buffer fills and libssh
    // keeps the rest, all of which the pump must hand over first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    code = runProcess(ch, command.substr(8));
  } else if (command == "wait") {
    ++waiting_;
    while (ch.Read(std::span<char>(buf.data(), buf.size())).n > 0) {
    }
  }
  (void)ch.CloseWrite();
  (void)ch.SendRequest("exit-status", false, wire::Uint32(code));
  (void)ch.Close();
}

std::uint32_t TestServer::runProcess(SshChannel& ch, const std::string& script) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int fd : {in[0], out[1], err[1]}) ::close(fd);
  ++pumpsStarted_;
  // The outcome comes on a worker; this handler's own thread waits for it.
  auto pumped = std::make_shared<std::promise<IoResult>>();
  auto outcome = pumped->get_future();
  ch.Pump({.Stdin = util::UniqueFd(in[1]),
           .Stdout = util::UniqueFd(out[0]),
           .Stderr = util::UniqueFd(err[0]),
           .Exited = {}},
          [pumped](IoResult r) { pumped->set_value(std::move(r)); });
  auto result = outcome.get();
  int status = 0;
  ::waitpid(pid, &status, 0);
  {
    std::lock_guard lock(mu_);
    pumpResults_.push_back(std::move(result));
  }
  return WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                           : 128 + static_cast<std::uint32_t>(WTERMSIG(status));
}

std::vector<IoResult> TestServer::PumpResults() const {
  std::lock_guard lock(mu_);
  return pumpResults_;
}

}  // namespace taskoro::testing
