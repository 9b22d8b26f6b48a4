// Listening sockets handed down by a supervisor, the hand-over from an old daemon to a new one
// without a refused request, malformed hand-over entries, and the graceful stop.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_test.hpp"
#include "tests/e2e/http_get.hpp"

namespace taskoro::testing {
namespace {

using namespace std::chrono_literals;

// Position of the first line with `msg` in the daemon's log, or -1.
long IndexOf(const Daemon& daemon, const std::string& msg) {
  const auto lines = daemon.LogLines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].value("msg", "") == msg) return static_cast<long>(i);
  }
  return -1;
}

class SupervisorTest : public DaemonTest {
 protected:
  void SetUp() override {
    world_ = std::make_unique<World>();
    // The daemon binds its own port only when no socket is handed down: these tests see that it
    // leaves that port alone, and when it binds it, so the number must be one it could bind.
    ownPort_ = GuessFreePort();
    monitorPort_ = GuessFreePort();
  }

  // A listening TCP socket on 127.0.0.1 at a port of the kernel's choice; port_ becomes it.
  int ListenTcp() {
    sockets_.push_back(ListeningTCP());
    EXPECT_TRUE(sockets_.back().Valid());
    port_ = PortOf(sockets_.back().Get());
    return sockets_.back().Get();
  }

  int ListenUnix(const std::string& path) {
    sockets_.push_back(ListeningUnix(path));
    EXPECT_TRUE(sockets_.back().Valid());
    return sockets_.back().Get();
  }

  // A daemon started as the supervisor would: SERVER_STARTER_PORT=`starter` and `fds` handed
  // down under their numbers. Its own port option names ownPort_, which it must leave alone.
  // Each daemon keeps its output in a folder of its own.
  std::unique_ptr<Daemon> Supervised(const std::string& name, const std::string& starter,
                                     const std::vector<int>& fds,
                                     std::vector<std::string> env = {}) {
    const std::string dir = world_->Dir() + "/" + name;
    std::filesystem::create_directories(dir);
    env.push_back("SERVER_STARTER_PORT=" + starter);
    return std::make_unique<Daemon>(dir, world_->DaemonOptions(ownPort_, monitorPort_), env, fds);
  }

  CommandResult LsRemote() { return Git(world_->Alice(), {"ls-remote", Url("/PROJ/repo.git")}); }

  int ownPort_ = 0;
  std::vector<UniqueFd> sockets_;
};

TEST_F(SupervisorTest, NewDaemonTakesOverTheSocketWithoutLosingARequest) {
  const int fd = ListenTcp();
  const std::string starter = std::to_string(port_) + "=" + std::to_string(fd);
  auto a = Supervised("a", starter, {fd});
  ASSERT_TRUE(a->WaitUntilServing()) << a->Stderr();
  ASSERT_TRUE(a->WaitForMessage("Start monitoring server on port: " + std::to_string(monitorPort_)))
      << a->Stderr();
  EXPECT_EQ(a->Count("enable tcp keepalive"), 1u);
  EXPECT_FALSE(PortAccepts(ownPort_));

  // A steady stream of fetches across the whole hand-over.
  constexpr int kRequests = 40;
  std::vector<CommandResult> results(kRequests);
  std::atomic<int> done{0};
  std::atomic<bool> giveUp{false};
  std::jthread clients([&] {
    for (int i = 0; i < kRequests && !giveUp.load(); ++i) {
      results[i] = LsRemote();
      done.fetch_add(1);
    }
  });
  // A failed assertion below leaves the stream early instead of waiting on a dead socket.
  struct GiveUp {
    std::atomic<bool>& flag;
    ~GiveUp() { flag.store(true); }
  } giveUpOnExit{giveUp};

  ASSERT_TRUE(WaitUntil([&] { return done.load() >= 5; }, 60s)) << a->Stderr();
  auto b = Supervised("b", starter, {fd});
  ASSERT_TRUE(b->WaitUntilServing()) << b->Stderr();
  const int beforeStop = done.load();
  ASSERT_TRUE(WaitUntil([&] { return done.load() >= beforeStop + 5; }, 60s));

  a->Process().Signal(SIGTERM);
  const auto status = a->Process().Wait(std::chrono::seconds(70));
  EXPECT_EQ(status, 0) << a->Stderr();
  clients.join();

  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(results[i].exitCode, 0) << results[i].err;
    EXPECT_NE(results[i].out.find("refs/heads/main"), std::string::npos);
  }
  // The new daemon goes on alone.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(LsRemote().exitCode, 0);

  EXPECT_GE(IndexOf(*a, "Received a signal of graceful shutdown"), 0);
  EXPECT_GT(IndexOf(*a, "Completed graceful shutdown"),
            IndexOf(*a, "Received a signal of graceful shutdown"));
  EXPECT_EQ(a->Count("Failed to graceful shutdown: context deadline exceeded"), 0u);
  const auto servedByA = a->Count("AUDITLOG");
  const auto servedByB = b->Count("AUDITLOG");
  EXPECT_GE(servedByA, 5u);
  EXPECT_GE(servedByB, 3u);
  EXPECT_EQ(servedByA + servedByB, kRequests + 3u);
  EXPECT_FALSE(PortAccepts(ownPort_));

  // The monitoring port was the old daemon's; the new one waited for it and has it now.
  EXPECT_GE(b->Count("Monitoring server port " + std::to_string(monitorPort_) +
                     " is already listened, so wait 500ms"),
            1u);
  EXPECT_TRUE(b->WaitForMessage("Start monitoring server on port: " + std::to_string(monitorPort_)))
      << b->Stderr();
  daemon_ = std::move(b);
}

// Server::Starter's start_server: it holds the socket, and on SIGHUP starts a new daemon and
// sends the old one SIGTERM a second later. Its daemons write to its standard error.
class StartServer {
 public:
  StartServer(const std::string& dir, int port, const std::vector<std::string>& daemonOptions)
      : errPath_(dir + "/start_server.err") {
    std::vector<std::string> argv{"start_server", "--port=127.0.0.1:" + std::to_string(port),
                                  "--interval=1", "--", DaemonBinary()};
    argv.insert(argv.end(), daemonOptions.begin(), daemonOptions.end());
    process_ = std::make_unique<ChildProcess>(argv, MergedEnvironment({}),
                                              dir + "/start_server.out", errPath_);
  }
  // Its daemons stop with it; killing it would leave them running.
  ~StartServer() {
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(30));
  }

  void Restart() { process_->Signal(SIGHUP); }
  // How many log lines of its daemons have `msg`.
  std::size_t Count(const std::string& msg) const {
    const auto lines = JsonLines(Log());
    return static_cast<std::size_t>(std::ranges::count_if(
        lines, [&](const nlohmann::json& line) { return line.value("msg", "") == msg; }));
  }
  std::string Log() const { return ReadFile(errPath_); }

 private:
  std::string errPath_;
  std::unique_ptr<ChildProcess> process_;
};

TEST_F(SupervisorTest, RestartsThroughStartServerLoseNoLogin) {
  // start_server binds the port itself.
  port_ = GuessFreePort();
  StartServer starter(world_->Dir(), port_, world_->DaemonOptions(ownPort_, monitorPort_));
  const auto login = [this] { return Ssh(world_->Alice(), World::kSpace); };
  ASSERT_TRUE(WaitUntil([&] { return login().exitCode == 1; })) << starter.Log();

  // Logins that stop in the middle of their authentication with the old daemon, until after
  // its SIGTERM.
  HeldLogins held(world_->Dir(), world_->Alice());
  std::vector<std::unique_ptr<BackgroundClient>> paused;
  for (int i = 0; i < 3; ++i) paused.push_back(held.Start(port_, World::kSpace));
  ASSERT_TRUE(WaitUntil([&] { return held.Waiting() == 3; })) << paused[0]->Err();

  // Parallel logins across two hand-overs, a bounded number each.
  constexpr int kLoops = 3;
  constexpr int kMaxPerLoop = 60;
  std::atomic<bool> stop{false};
  std::vector<std::vector<CommandResult>> results(kLoops);
  std::vector<std::jthread> loops;
  for (int loop = 0; loop < kLoops; ++loop) {
    loops.emplace_back([&, loop] {
      for (int i = 0; i < kMaxPerLoop && !stop.load(); ++i) results[loop].push_back(login());
    });
  }
  struct Stop {
    std::atomic<bool>& flag;
    ~Stop() { flag.store(true); }
  } stopOnExit{stop};

  starter.Restart();
  ASSERT_TRUE(WaitUntil([&] {
    return starter.Count("Received a signal of graceful shutdown") == 1;
  })) << starter.Log();
  // The old daemon waits for the paused logins, which now go on and are served.
  held.Release();
  for (auto& client : paused) {
    EXPECT_EQ(client->Wait(std::chrono::seconds(20)), 1) << client->Err();
    EXPECT_EQ(client->Err(), kGreeting);
  }
  ASSERT_TRUE(WaitUntil([&] { return starter.Count("Completed graceful shutdown") == 1; }))
      << starter.Log();

  starter.Restart();
  ASSERT_TRUE(WaitUntil([&] { return starter.Count("Completed graceful shutdown") == 2; }))
      << starter.Log();
  stop.store(true);
  loops.clear();

  std::size_t logins = 0;
  for (const auto& loop : results) {
    for (const auto& result : loop) {
      ++logins;
      EXPECT_EQ(result.exitCode, 1) << result.err;
      EXPECT_EQ(result.err, kGreeting);
    }
  }
  EXPECT_GE(logins, static_cast<std::size_t>(kLoops));
  EXPECT_EQ(starter.Count("Failed to graceful shutdown: context deadline exceeded"), 0u);
  EXPECT_EQ(login().exitCode, 1);
}

TEST_F(SupervisorTest, UnixSocketIsServedWithoutKeepAlive) {
  const std::string path = world_->Dir() + "/ssh.sock";
  const int fd = ListenUnix(path);
  daemon_ = Supervised("unix", path + "=" + std::to_string(fd), {fd});
  ASSERT_TRUE(daemon_->WaitUntilServing()) << daemon_->Stderr();
  EXPECT_EQ(daemon_->Count("disabled tcp keepalive"), 1u);
  EXPECT_EQ(daemon_->Count("enable tcp keepalive"), 0u);
  EXPECT_FALSE(PortAccepts(ownPort_));

  if (RunCommand({"socat", "-V"}).exitCode != 0) {
    GTEST_SKIP() << "socat is not installed: no client through the Unix socket";
  }
  // The port only fills the command line; the proxy command makes the connection.
  port_ = ownPort_;
  const auto result =
      Ssh(world_->Alice(), World::kSpace, {}, {"-o", "ProxyCommand=socat - UNIX-CONNECT:" + path});
  EXPECT_EQ(result.exitCode, 1) << result.err << daemon_->Stderr();
  EXPECT_EQ(result.err, kGreeting);
  const auto auth = Lines("PublicKeyAuthentication");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["authenticated"], true);
}

struct MalformedCase {
  const char* name;
  const char* starter;
  const char* entry;  // the entry the error names
};

class MalformedStarterTest : public SupervisorTest,
                             public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedStarterTest, RunEndsWithoutServing) {
  // Kept out of daemon_: the exit status is checked on its own below.
  auto daemon = Supervised("bad", GetParam().starter, {});
  EXPECT_TRUE(daemon->Process().Wait(std::chrono::seconds(20))) << "still running";
  std::vector<nlohmann::json> failed;
  for (const auto& line : daemon->LogLines()) {
    if (line.value("msg", "") == "Failed to listen tcp") failed.push_back(line);
  }
  ASSERT_EQ(failed.size(), 1u) << daemon->Stderr();
  EXPECT_EQ(failed[0]["level"], "error");
  const std::string prefix =
      std::string("failed to parse '") + GetParam().entry + "' as listen target: ";
  const std::string error = failed[0].value("error", "");
  EXPECT_TRUE(error.starts_with(prefix)) << error;
  EXPECT_GT(error.size(), prefix.size()) << "the conversion error is missing";
  EXPECT_EQ(daemon->Count("enable tcp keepalive"), 0u);
  EXPECT_EQ(daemon->Count("disabled tcp keepalive"), 0u);
  EXPECT_FALSE(daemon->WaitForLog(
      [](const nlohmann::json& line) {
        return line.value("msg", "").starts_with("Start server on port: ");
      },
      std::chrono::milliseconds(0)));
  EXPECT_FALSE(PortAccepts(ownPort_));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedStarterTest,
    ::testing::Values(MalformedCase{"Letter", "2222=x", "2222=x"},
                      MalformedCase{"Empty", "2222=", "2222="},
                      MalformedCase{"Negative", "127.0.0.1:2222=-3", "127.0.0.1:2222=-3"},
                      MalformedCase{"OutOfRange", "2222=99999999999999999999999",
                                    "2222=99999999999999999999999"},
                      MalformedCase{"SecondEntry", "2222=3;2223=y", "2223=y"}),
    [](const auto& info) { return info.param.name; });

// A run that could not get a socket ends like every other run but a failed start-up.
// A start that cannot serve must not look like success.
// The supervisor hands its sockets down without close-on-exec, and the README puts the
// database password into the environment: git and its hooks must see neither.
TEST_F(SupervisorTest, GitSeesNeitherTheDatabaseSettingsNorTheHandedOverSockets) {
  const int spare = ListenTcp();
  const int served = ListenTcp();  // port_ is now this one's
  const std::string starter =
      std::to_string(port_) + "=" + std::to_string(served) + ";2223=" + std::to_string(spare);
  daemon_ = Supervised("a", starter, {served, spare}, {"TASKORO_DB_PASS=hunter2"});
  ASSERT_TRUE(daemon_->WaitUntilServing()) << daemon_->Stderr();

  const std::string hook = world_->RepoPath() + "/hooks/pre-receive";
  WriteFile(hook,
            "#!/bin/sh\n"
            "echo \"db:$(env | grep -c '^TASKORO_DB_') "
            "sockets:$(ls -l /proc/self/fd | grep -c 'socket:') "
            "user:$TASKORO_USERNAME\" >&2\n");
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  const std::string work = Work("work");
  const auto cloned = Git(world_->Alice(), {"clone", "-q", Url("/PROJ/repo.git"), work});
  ASSERT_EQ(cloned.exitCode, 0) << cloned.err << daemon_->Stderr();
  WriteFile(work + "/change.txt", "change\n");
  ASSERT_EQ(CommitAll(work, "change").exitCode, 0);

  const auto pushed = Git(world_->Alice(), {"push", "origin", "main"}, work);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err << daemon_->Stderr();
  EXPECT_NE(pushed.err.find("remote: db:0 sockets:0 user:alice"), std::string::npos) << pushed.err;
}

TEST_F(SupervisorTest, RunWithoutSocketExitsWithStatusOne) {
  auto daemon = Supervised("bad", "2222=x", {});
  EXPECT_EQ(daemon->Process().Wait(std::chrono::seconds(20)), 1) << daemon->Stderr();
}

struct FallbackCase {
  const char* name;
  const char* starter;
};

class FallbackStarterTest : public SupervisorTest,
                            public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackStarterTest, DaemonListensOnItsOwnPort) {
  daemon_ = Supervised("own", GetParam().starter, {});
  port_ = ownPort_;
  ASSERT_TRUE(daemon_->WaitUntilServing()) << daemon_->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(ownPort_); })) << daemon_->Stderr();
  EXPECT_EQ(daemon_->Count("enable tcp keepalive"), 1u);
  EXPECT_TRUE(Lines("Failed to listen tcp").empty());
  EXPECT_EQ(Ssh(world_->Alice(), World::kSpace).exitCode, 1) << daemon_->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Cases, FallbackStarterTest,
                         ::testing::Values(FallbackCase{"EmptyVariable", ""},
                                           FallbackCase{"NoEqualsSign", "2222"},
                                           FallbackCase{"TrailingSemicolon", "2222=3;"}),
                         [](const auto& info) { return info.param.name; });

class GracefulStopTest : public DaemonTest {};

// The stop ends through main's return: the exit runs the program's finalisers, which the
// dynamic loader reports when asked (an immediate _exit skips them); the monitoring endpoint is
// stopped after the SSH service, and its last line still reaches the log.
TEST_F(GracefulStopTest, SigtermWithoutConnectionsStopsAtOnceThroughANormalExit) {
  world_ = std::make_unique<World>();
  const std::string loaderTrace = world_->Dir() + "/loader";
  StartDaemon({}, {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + loaderTrace});
  const auto status = daemon_->Stop();
  EXPECT_EQ(status, 0) << daemon_->Stderr();
  const long received = IndexOf(*daemon_, "Received a signal of graceful shutdown");
  EXPECT_GE(received, 0) << daemon_->Stderr();
  const long completed = IndexOf(*daemon_, "Completed graceful shutdown");
  EXPECT_GT(completed, received);
  EXPECT_GT(IndexOf(*daemon_, "Stopped monitoring server on port: " + std::to_string(monitorPort_)),
            completed)
      << daemon_->Stderr();
  EXPECT_TRUE(Lines("Failed to graceful shutdown: context deadline exceeded").empty());

  // The loader names its trace after the process id.
  const std::string calls = ReadFile(loaderTrace + "." + std::to_string(daemon_->Process().Pid()));
  EXPECT_NE(calls.find("calling fini:"), std::string::npos) << calls.substr(0, 2000);
}

// Connections still in their handshake are waited for like logged-in ones; once their clients
// have gone the process ends with status 0.
TEST_F(GracefulStopTest, SigtermDuringHandshakesWaitsForThemThenExitsZero) {
  world_ = std::make_unique<World>();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Serving, the daemon catches SIGTERM: before that the signal would end it at once.
    StartDaemon();
    // Clients that send their identification, so that the key exchange is under way on each.
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) {
      const int fd = ConnectFrom("127.0.0.1", port_);
      const char banner[] = "SSH-2.0-OpenSSH_9.2\r\n";
      if (fd >= 0) (void)send(fd, banner, sizeof banner - 1, MSG_NOSIGNAL);
      clients.push_back(fd);
    }
    // The server's identification shows that each one was accepted and its handshake began.
    for (int fd : clients) {
      pollfd p{fd, POLLIN, 0};
      char reply[8];
      ASSERT_EQ(poll(&p, 1, 10000), 1);
      ASSERT_GT(read(fd, reply, sizeof reply), 0);
    }
    daemon_->Process().Signal(SIGTERM);
    ASSERT_TRUE(daemon_->WaitForMessage("Received a signal of graceful shutdown"));
    EXPECT_FALSE(daemon_->Process().Wait(std::chrono::milliseconds(200)).has_value());
    for (int fd : clients) close(fd);
    EXPECT_EQ(daemon_->Process().Wait(std::chrono::seconds(30)), 0) << daemon_->Stderr();
    EXPECT_TRUE(Lines("Failed to graceful shutdown: context deadline exceeded").empty());
  }
}

TEST_F(GracefulStopTest, ShutdownWaitsForAnOpenConnectionAndIgnoresFurtherSignals) {
  StartWorld();
  auto argv = SshCommand(port_, World::kSpace, world_->Alice().privatePath);
  argv.insert(argv.end() - 1, "-N");
  ChildProcess ssh(argv, MergedEnvironment({}), world_->Dir() + "/ssh.out",
                   world_->Dir() + "/ssh.err");
  // The login line comes before the connection is counted; the count is what shutdown waits on.
  ASSERT_TRUE(
      daemon_->WaitForMessage("Start monitoring server on port: " + std::to_string(monitorPort_)));
  ASSERT_TRUE(WaitUntil([&] { return ActiveConnSize(monitorPort_) == 1; })) << daemon_->Stderr();

  daemon_->Process().Signal(SIGTERM);
  ASSERT_TRUE(daemon_->WaitForMessage("Received a signal of graceful shutdown"));
  // The listener is closed; the established connection is left to finish.
  EXPECT_TRUE(WaitUntil([&] { return !PortAccepts(port_); })) << daemon_->Stderr();
  daemon_->Process().Signal(SIGINT);
  daemon_->Process().Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(daemon_->Process().Running());
  EXPECT_TRUE(ssh.Running()) << daemon_->Stderr();
  EXPECT_EQ(daemon_->Count("Received a signal of graceful shutdown"), 1u);
  EXPECT_EQ(daemon_->Count("Completed graceful shutdown"), 0u);

  ssh.Signal(SIGTERM);
  EXPECT_TRUE(ssh.Wait(std::chrono::seconds(10)));
  EXPECT_EQ(daemon_->Process().Wait(std::chrono::seconds(30)), 0) << daemon_->Stderr();
  EXPECT_EQ(daemon_->Count("Completed graceful shutdown"), 1u);
  EXPECT_TRUE(Lines("Failed to graceful shutdown: context deadline exceeded").empty());
}

}  // namespace
}  // namespace taskoro::testing
