// Running the service until a termination signal and stopping it gracefully.
#include "sshd/listener/graceful.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>

#include "sshd/listener/listen.hpp"
#include "tests/sshd/listener/starter_port.hpp"
#include "tests/sshd/server/fake_transport.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/ssh_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::sshd::listener {
namespace {

using namespace std::chrono_literals;
using testing::RecordingLogger;
using testing::WaitUntil;

// The three messages the shutdown logs, compared by exact text.
const std::string received = "Received a signal of graceful shutdown";
// The count "0" matches only when no session is open as the shutdown starts, which is why tests
// with an open session leave this message out.
const std::string started = "Start graceful shutdown. Processing requests: 0";
const std::string completed = "Completed graceful shutdown";

// Passing a null new action only reads the current disposition. Any handler, or SIG_IGN, counts as
// caught, which shows when the graceful code has taken over the signal.
bool Caught(int sig) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler != SIG_DFL;
}

class GracefulTest : public ::testing::Test {
 protected:
  // A host key is written into the temporary directory before the first server is made, since each
  // server points at it.
  void SetUp() override {
    keyPath_ = dir_.File("host_key");
    testing::MakeKey(keyPath_);
    NewServer();
  }
  // Replaces both logger and server, so a loop iteration starts with an empty log and a fresh
  // server. Handshake is routed to the fakes so an accepted connection becomes the FakeConn a test
  // expected.
  void NewServer() {
    logger = std::make_shared<RecordingLogger>();
    srv = std::make_shared<server::Server>();
    srv->Logger = logger;
    srv->PrivateKeyPath = keyPath_;
    srv->Handshake = handshakes.Func();
  }

  // Sends `sig` to the process once the queue is set up, until the signal has been taken.
  // Sending it earlier would end the test process, as it ends the daemon.
  void SignalUntilReceived(int sig = SIGTERM) {
    // Polls until the message is logged and sends the signal again on each poll until then.
    // WaitUntil fails the assertion if the message never comes.
    ASSERT_TRUE(WaitUntil([&] {
      if (Logged(received)) return true;
      if (Caught(sig)) ::kill(::getpid(), sig);
      return false;
    }));
  }
  // Exact matching: a message that only begins with msg does not count.
  bool Logged(const std::string& msg) {
    auto messages = logger->Messages();
    return std::find(messages.begin(), messages.end(), msg) != messages.end();
  }
  // The messages among `wanted`, in the order they were logged.
  std::vector<std::string> InOrder(const std::vector<std::string>& wanted) {
    std::vector<std::string> seen;
    for (const auto& m : logger->Messages()) {
      if (std::find(wanted.begin(), wanted.end(), m) != wanted.end()) seen.push_back(m);
    }
    return seen;
  }

  // Declared before keyPath_, so the directory exists when SetUp makes the key file path.
  testing::TempDir dir_;
  std::string keyPath_;
  // Replaced by NewServer in SetUp, so these initial objects are never used by a test.
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<server::Server> srv = std::make_shared<server::Server>();
  testing::FakeHandshakes handshakes;
};

// With no session open, graceful should return as soon as the signal is taken, well inside its
// 60-second limit.
TEST_F(GracefulTest, WithoutConnectionsItStopsAtOnceAndIgnoresLaterSignals) {
  auto ln = std::make_shared<testing::FakeListener>();
  // Serve runs on its own task. Closing the server is what makes it return ErrServerClosed.
  auto serving = std::async(std::launch::async, [&] { return srv->Serve(ln); });
  auto stopping = std::async(std::launch::async, [&] { return graceful(*logger, *srv, 60s); });

  SignalUntilReceived();

  EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopping.get().has_value());
  // Serve returns only the closed-server error, not success, after a graceful stop.
  EXPECT_TRUE(server::IsErrServerClosed(serving.get().error()));
  EXPECT_EQ(logger->Messages(), (std::vector<std::string>{received, started, completed}));
  // Neither signal has its default action any more: this test process lives on.
  ::kill(::getpid(), SIGTERM);
  ::kill(::getpid(), SIGINT);
  // Gives any handling of the two signals above time to log before the count is checked. Still
  // exactly three messages means the later signals started no second shutdown.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logger->Messages().size(), 3u);
}

TEST_F(GracefulTest, ItWaitsForAnOpenSessionWhileRefusingNewConnections) {
  auto own = SocketListener::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(own.has_value());
  auto port = static_cast<std::uint16_t>(std::stoi((*own)->Addr().substr(10)));
  auto conn = std::make_shared<testing::FakeConn>();
  // The accepted client is served as conn, which stays active until Hangup, so there is a session
  // for the shutdown to wait on.
  handshakes.Expect(conn);
  auto serving = std::async(
      std::launch::async,
      [&, ln = std::shared_ptr<server::Listener>(std::move(*own))] { return srv->Serve(ln); });
  auto client = testing::ConnectTCP(port);
  ASSERT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 1; }));
  // Counts calls of the callback that graceful runs only when its limit is reached.
  std::atomic<int> cuts{0};
  auto stopping =
      std::async(std::launch::async, [&] { return graceful(*logger, *srv, 60s, [&] { ++cuts; }); });

  SignalUntilReceived(SIGINT);

  // Still running after 100 ms, because the open session holds the shutdown back.
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
  // The listener is already closed, so a new client cannot connect while the server waits.
  EXPECT_FALSE(testing::ConnectTCP(port).Valid());
  // Ending the only session lets the shutdown complete.
  conn->Hangup();
  EXPECT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(InOrder({received, completed}), (std::vector<std::string>{received, completed}));
  EXPECT_FALSE(Logged("Failed to graceful shutdown: context deadline exceeded"));
  // The session ended within the 60-second limit, so the callback never ran.
  EXPECT_EQ(cuts.load(), 0);
}

TEST_F(GracefulTest, ReachingTheLimitIsLoggedAndLeavesTheSessionOpen) {
  auto conn = std::make_shared<testing::FakeConn>();
  handshakes.Expect(conn);
  auto ln = std::make_shared<testing::FakeListener>();
  auto serving = std::async(std::launch::async, [&] { return srv->Serve(ln); });
  // The peer end is kept alive so the fed connection stays open.
  auto peer = ln->FeedConn();
  ASSERT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 1; }));
  std::atomic<int> cuts{0};
  auto stopping = std::async(std::launch::async, [&] {
    // With a 100 ms limit the open session outlasts it, so the callback runs.
    return graceful(*logger, *srv, 100ms, [&] {
      // The cut runs after the failure is logged and before the shutdown completes.
      EXPECT_TRUE(Logged("Failed to graceful shutdown: context deadline exceeded"));
      EXPECT_FALSE(Logged(completed));
      ++cuts;
    });
  });

  SignalUntilReceived();

  // Reaching the limit still counts as a successful return of graceful.
  EXPECT_TRUE(stopping.get().has_value());
  EXPECT_EQ(cuts.load(), 1);
  auto entries = logger->Entries();
  ASSERT_GE(entries.size(), 3u);
  // The last two entries are taken so earlier messages do not matter.
  auto last = std::vector<testing::LogEntry>(entries.end() - 2, entries.end());
  EXPECT_EQ(last[0].msg, "Failed to graceful shutdown: context deadline exceeded");
  // The limit being reached is logged at Info level, not as an error.
  EXPECT_EQ(last[0].level, logger::Level::Info);
  EXPECT_EQ(last[1].msg, completed);
  // Nothing but the callback runs on the limit, and this one only counts, so the session stays
  // active and conn is never closed.
  EXPECT_EQ(srv->CountActiveConn(), 1);
  EXPECT_EQ(conn->Closes(), 0);
  // Lets the still-open session end before the test returns.
  conn->Hangup();
}

class ListenAndServeTest : public GracefulTest {
 protected:
  // Runs the service in a task of its own.
  // The task keeps its own copy of `limit`: callers pass temporaries.
  std::future<util::Result<void>> Start(const model::ConnLimiterConfig& limit) {
    // The task reads logger, app and srv through this, so NewServer and any app change must come
    // before Start.
    return std::async(std::launch::async,
                      [this, limit] { return listenAndServeSSH(logger, app, limit, srv); });
  }
  // Checks only the prefix, since the port and the limit text differ between tests.
  bool StartLineLogged() {
    for (const auto& m : logger->Messages()) {
      if (m.starts_with("Start server on port: ")) return true;
    }
    return false;
  }
  config::ApplicationConfig app;
};

TEST_F(ListenAndServeTest, ServesItsOwnPortUntilASignalWithTheLimitTextInTheStartLine) {
  struct Case {
    bool enabled;
    std::string limitText;
  };
  for (auto [enabled, prefix] :
       std::vector<Case>{{false, "disabled conn limit "}, {true, "enabled conn limit: "}}) {
    SCOPED_TRACE(prefix);
    // With SERVER_STARTER_PORT unset, the service binds app.Port itself.
    testing::StarterPort env(nullptr);
    // A fresh logger per iteration keeps InOrder from seeing the messages of the previous limit
    // setting.
    NewServer();
    // The service binds its own port here: only a guess can test that.
    app.Port = testing::GuessFreePort();
    model::ConnLimiterConfig limit;
    limit.Enabled = enabled;
    auto conn = std::make_shared<testing::FakeConn>();
    handshakes.Expect(conn);
    auto running = Start(limit);
    // The start line shows the port is bound, so connecting before it could be refused.
    ASSERT_TRUE(WaitUntil([&] { return StartLineLogged(); }));
    auto client = testing::ConnectTCP(static_cast<std::uint16_t>(app.Port));
    ASSERT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 1; }));
    conn->Hangup();
    // Waits for the session to close, so the shutdown starts with zero requests and logs `started`
    // exactly.
    ASSERT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 0; }));

    SignalUntilReceived();

    EXPECT_TRUE(running.get().has_value());
    // For example, with the limit disabled: "Start server on port: 2222, disabled conn limit "
    // followed by limit.String().
    const auto start =
        fmt::format("Start server on port: {}, {}{}", app.Port, prefix, limit.String());
    // On the service's own TCP port, keep-alive is enabled and logged before the start line.
    EXPECT_EQ(
        InOrder({"enable tcp keepalive", start, received, started, completed}),
        (std::vector<std::string>{"enable tcp keepalive", start, received, started, completed}));
  }
}

TEST_F(ListenAndServeTest, AUnixSocketFromTheSupervisorIsServedWithoutKeepAlive) {
  auto path = (dir_.Path() / "ssh.sock").string();
  auto inherited = testing::ListeningUnix(path);
  // Release hands the descriptor number to the variable's text, and the service's listener then
  // owns it.
  testing::StarterPort env(fmt::format("{}={}", path, inherited.Release()));
  // The start line reports this configured port even though the socket served is a Unix one.
  app.Port = 2222;
  auto conn = std::make_shared<testing::FakeConn>();
  handshakes.Expect(conn);
  // A default ConnLimiterConfig is disabled, which is what the start line check at the end
  // expects.
  auto running = Start({});
  ASSERT_TRUE(WaitUntil([&] { return StartLineLogged(); }));
  auto client = testing::ConnectUnix(path);
  ASSERT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 1; }));
  conn->Hangup();

  SignalUntilReceived();

  EXPECT_TRUE(running.get().has_value());
  EXPECT_TRUE(Logged("disabled tcp keepalive"));
  EXPECT_FALSE(Logged("enable tcp keepalive"));
  EXPECT_TRUE(Logged("Start server on port: 2222, disabled conn limit " +
                     model::ConnLimiterConfig{}.String()));
}

// An entry whose descriptor is not a number makes the service fail without waiting for a signal.
TEST_F(ListenAndServeTest, WithoutASocketItFailsAtOnce) {
  testing::StarterPort env("2222=x");
  auto running = Start({});

  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto result = running.get();
  ASSERT_FALSE(result.has_value());
  const std::string cause =
      "failed to parse '2222=x' as listen target: parsing \"x\": invalid syntax";
  // The returned error is the logged message and its cause, joined by ": ".
  EXPECT_EQ(result.error().what(), "Failed to listen tcp: " + cause);
  auto entries = logger->Entries();
  // Only one entry: the failure is logged once, with the cause under the single key "error".
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logger::Level::Error);
  EXPECT_EQ(entries[0].msg, "Failed to listen tcp");
  EXPECT_EQ(entries[0].Keys(), std::vector<std::string>{"error"});
  EXPECT_EQ(entries[0].Text("error"), cause);
}

TEST_F(ListenAndServeTest, AServeFailureIsLoggedAndTheServiceWaitsForASignal) {
  // Handing over a valid socket lets listening succeed, so the missing key makes Serve fail later.
  auto inherited = testing::ListeningTCP();
  testing::StarterPort env("2222=" + std::to_string(inherited.Release()));
  srv->PrivateKeyPath = (dir_.Path() / "missing").string();
  auto running = Start({});
  ASSERT_TRUE(WaitUntil([&] {
    auto entries = logger->Entries();
    return !entries.empty() && entries.back().level == logger::Level::Error;
  }));
  // After Serve fails the service keeps running until a signal arrives.
  EXPECT_EQ(running.wait_for(50ms), std::future_status::timeout);

  SignalUntilReceived();

  // Even after a serve failure, the signal-driven stop returns success.
  EXPECT_TRUE(running.get().has_value());
  auto errors = logger->Entries();
  // Only the error entries are kept, so other log lines do not affect the count.
  std::erase_if(errors, [](const auto& e) { return e.level != logger::Level::Error; });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].msg, "Failed to exit serve: Fail to load private key [" +
                               srv->PrivateKeyPath + "]: cannot read from file: '" +
                               srv->PrivateKeyPath + "' because it does not exist");
}

}  // namespace
}  // namespace taskoro::sshd::listener
