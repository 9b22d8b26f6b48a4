// The Server's accept loop, its bookkeeping and its shutdown, over a fake listener and transport.
#include "sshd/server/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "tests/sshd/server/fake_transport.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/ssh_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::sshd::server {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;
using testing::FakeHandshakes;
using testing::FakeListener;
using testing::RecordingLogger;
using testing::WaitUntil;

// Every test gets a fresh Server, a FakeListener and scripted fake handshakes. The host key is
// made before Serve runs, because Serve loads it from PrivateKeyPath and fails without it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyPath_ = dir_.File("host_key");
    testing::MakeKey(keyPath_);
    // Wiring is done in SetUp rather than in field initialisers, so a test can override any of
    // these (Handshake, PrivateKeyPath, Logger) before it starts Serve.
    srv->Logger = logger;
    srv->PrivateKeyPath = keyPath_;
    srv->Handshake = handshakes.Func();
    // The accept loop's waits are recorded, not slept.
    srv->Sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(sleptMu_);
      slept_.push_back(d);
    };
  }
  // The handshakes still under way use the fixture's fakes.
  void TearDown() override { EXPECT_TRUE(srv->WaitForConnections(Clock::now() + 10s)); }
  // Returns a copy taken under the lock, because Sleep is called from Serve's thread while the
  // test thread reads.
  std::vector<std::chrono::milliseconds> Slept() {
    std::lock_guard lock(sleptMu_);
    return slept_;
  }

  // Runs Serve in a task of its own.
  std::future<util::Result<void>> StartServe() {
    // std::launch::async forces a separate thread, so the test can feed the listener while Serve
    // blocks in accept; get() waits for Serve to return and yields its result.
    return std::async(std::launch::async, [this] { return srv->Serve(ln); });
  }

  // Keeps only Error-level messages, in logged order, so Info lines such as the handshake ones do
  // not disturb exact comparisons.
  std::vector<std::string> ErrorLines() {
    std::vector<std::string> lines;
    for (const auto& e : logger->Entries()) {
      if (e.level == logger::Level::Error) lines.push_back(e.msg);
    }
    return lines;
  }

  testing::TempDir dir_;
  std::string keyPath_;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<Server> srv = std::make_shared<Server>();
  std::shared_ptr<FakeListener> ln = std::make_shared<FakeListener>();
  FakeHandshakes handshakes;
  // Guards slept_, which the Sleep hook installed in SetUp appends to from Serve's thread.
  std::mutex sleptMu_;
  std::vector<std::chrono::milliseconds> slept_;
};

TEST_F(ServerTest, TemporaryAcceptErrorsBackOffAndASuccessResetsTheDelay) {
  // Ten EMFILE errors double the delay from 5ms: 5, 10, 20, 40, 80, 160, 320 and 640 are eight
  // waits, then 1280ms is capped to 1s for the ninth and the tenth.
  for (int i = 0; i < 10; ++i) ln->FeedError(EMFILE);
  handshakes.ExpectFailure(util::Error("handshake failed"));
  // The accepted connection, even with a failed handshake, resets the delay; the returned peer end
  // is held to the test's end.
  auto peer = ln->FeedConn();
  // First error after the reset, so it waits the starting 5ms again.
  ln->FeedError(ECONNABORTED);
  // ENFILE is not one of the temporary errnos, so Serve returns with it instead of retrying.
  ln->FeedError(ENFILE);

  auto served = StartServe().get();

  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().sysErrno(), ENFILE);
  const std::string tooMany = "ssh: Temporary accept error: accept4; retrying in ";
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{
                              tooMany + "5ms", tooMany + "10ms", tooMany + "20ms", tooMany + "40ms",
                              tooMany + "80ms", tooMany + "160ms", tooMany + "320ms",
                              tooMany + "640ms", tooMany + "1s", tooMany + "1s", tooMany + "5ms",
                              "ssh: Fatal accept error: accept4"}));
  // Each logged retry is matched by exactly one recorded wait; the fatal error causes no wait.
  EXPECT_EQ(Slept(), (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 40ms, 80ms, 160ms,
                                                             320ms, 640ms, 1s, 1s, 5ms}));
}

TEST_F(ServerTest, AcceptErrorsAreTemporaryOnlyForTheListedErrnos) {
  struct Case {
    int err;
    bool temporary;
  };
  // Each case feeds the errno under test and then ENOTSOCK. A temporary errno logs a retry and
  // Serve goes on to fail on ENOTSOCK, giving two lines. A fatal one stops Serve at once with its
  // own errno and one line.
  for (auto [err, temporary] : std::vector<Case>{{EINTR, true},
                                                 {EMFILE, true},
                                                 {EAGAIN, true},
                                                 {ETIMEDOUT, true},
                                                 {ECONNRESET, true},
                                                 {ECONNABORTED, true},
                                                 {ENFILE, false},
                                                 {EBADF, false},
                                                 {EINVAL, false}}) {
    SCOPED_TRACE(err);
    // A new logger and listener per case, while the same srv is served again; Serve may be called
    // again after an earlier Serve returned with an error.
    auto logger = std::make_shared<RecordingLogger>();
    auto listener = std::make_shared<FakeListener>();
    srv->Logger = logger;
    listener->FeedError(err);
    listener->FeedError(ENOTSOCK);

    // Called on the test thread, since the fatal second error always ends Serve.
    auto served = srv->Serve(listener);

    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error().sysErrno(), temporary ? ENOTSOCK : err);
    auto lines = logger->Messages();
    ASSERT_EQ(lines.size(), temporary ? 2u : 1u);
    EXPECT_EQ(lines.front().starts_with("ssh: Temporary accept error:"), temporary);
  }
}

TEST_F(ServerTest, ServeFailsOnAHostKeyItCannotUse) {
  struct Case {
    std::string path;
    std::string prefix;
  };
  const auto garbage = dir_.Write("garbage", "not a key\n");
  auto missing = (dir_.Path() / "missing").string();
  // A missing file fails at loading and an unparsable one at parsing, each with its path in
  // brackets.
  for (const auto& [path, prefix] : std::vector<Case>{
           {missing, "Fail to load private key [" + missing + "]: cannot read from file: '" +
                         missing + "' because it does not exist"},
           {garbage.string(), "Fail to parse private key [" + garbage.string() + "]: "}}) {
    srv->PrivateKeyPath = path;
    auto served = srv->Serve(ln);
    ASSERT_FALSE(served.has_value());
    EXPECT_TRUE(served.error().what().starts_with(prefix)) << served.error().what();
  }
  // Key failures are returned from Serve, not logged.
  EXPECT_TRUE(logger->Entries().empty());
}

TEST_F(ServerTest, ShutdownWithoutConnectionsEndsServeWithErrServerClosed) {
  int hookRuns = 0;
  std::promise<void> hookRan;
  srv->RegisterOnShutdown([&] {
    ++hookRuns;
    hookRan.set_value();
  });
  auto serving = StartServe();
  // Waiting until the listener is in accept ensures Shutdown stops a running loop, not one that
  // has not started.
  ASSERT_TRUE(WaitUntil([&] { return ln->Accepting(); }));

  // With no connections, Shutdown succeeds well before its deadline.
  auto shut = srv->Shutdown(Deadline::In(10s));

  EXPECT_TRUE(shut.has_value());
  auto served = serving.get();
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(IsErrServerClosed(served.error()));
  // IsErrServerClosed matches neither the same text nor that text with a cause, so it does not go
  // by message.
  EXPECT_FALSE(IsErrServerClosed(util::Error("ssh: Server closed: cause")));
  EXPECT_FALSE(IsErrServerClosed(util::Error("ssh: Server closed")));
  EXPECT_EQ(hookRan.get_future().wait_for(10s), std::future_status::ready);
  // A second run of the hook would also throw on the promise's second set_value.
  EXPECT_EQ(hookRuns, 1);
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(ServerTest, AfterShutdownServeRefusesAndLateHooksDoNotRun) {
  // Shutdown succeeds even though Serve never ran; afterwards the server stays closed.
  ASSERT_TRUE(srv->Shutdown(Deadline::Never()).has_value());
  bool lateHookRan = false;
  srv->RegisterOnShutdown([&] { lateHookRan = true; });

  auto served = srv->Serve(ln);

  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(IsErrServerClosed(served.error()));
  EXPECT_FALSE(lateHookRan);
}

TEST_F(ServerTest, ConnectionsAreCountedFromTheirHandshakeUntilTheirEnd) {
  auto conn = std::make_shared<FakeConn>();
  // Handshakes are scripted in order: the first accepted connection fails, the second gets conn.
  handshakes.ExpectFailure(util::Error("no key accepted"));
  handshakes.Expect(conn);
  EXPECT_EQ(srv->CountActiveConn(), 0);
  EXPECT_EQ(srv->ActiveConnSize(), 0);
  auto serving = StartServe();

  auto refused = ln->FeedConn();
  // The refused connection's log lines show its handshake ended without ever being counted.
  ASSERT_TRUE(WaitUntil([&] { return logger->Messages().size() >= 2; }));
  EXPECT_EQ(srv->CountActiveConn(), 0);
  auto accepted = ln->FeedConn();
  ASSERT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 1; }));
  EXPECT_EQ(srv->ActiveConnSize(), 1);

  // Ending the connection removes it from both counts and closes it exactly once.
  conn->Hangup();
  ASSERT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 0; }));
  EXPECT_EQ(srv->ActiveConnSize(), 0);
  EXPECT_TRUE(WaitUntil([&] { return conn->Closes() == 1; }));
  EXPECT_TRUE(srv->Shutdown(Deadline::Never()).has_value());
  // Serve returns an error once Shutdown has stopped it.
  EXPECT_FALSE(serving.get().has_value());
}

TEST_F(ServerTest, ShutdownWaitsForOpenConnectionsUntilItsTokenExpires) {
  auto conn = std::make_shared<FakeConn>();
  handshakes.Expect(conn);
  auto serving = StartServe();
  auto peer = ln->FeedConn();
  ASSERT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 1; }));

  // The deadline passes while conn is still open: Shutdown fails, Serve has still ended, and the
  // connection is neither closed nor uncounted.
  auto shut = srv->Shutdown(Deadline::In(50ms));

  ASSERT_FALSE(shut.has_value());
  EXPECT_EQ(shut.error().what(), "context deadline exceeded");
  EXPECT_EQ(srv->CountActiveConn(), 1);
  EXPECT_EQ(conn->Closes(), 0);
  EXPECT_TRUE(IsErrServerClosed(serving.get().error()));

  // The connection ends by itself; a second shutdown then finds nothing to wait for.
  auto secondShutdown =
      std::async(std::launch::async, [&] { return srv->Shutdown(Deadline::Never()); });
  // The second Shutdown blocks while the connection is still open.
  EXPECT_EQ(secondShutdown.wait_for(50ms), std::future_status::timeout);
  conn->Hangup();
  EXPECT_TRUE(secondShutdown.get().has_value());
  EXPECT_EQ(srv->CountActiveConn(), 0);
}

// The fake handshake blocks until the test scripts its outcome: a login still under way.
TEST_F(ServerTest, ShutdownAlsoWaitsForConnectionsStillLoggingIn) {
  // No handshake outcome is scripted yet, so the connection's handshake blocks.
  auto serving = StartServe();
  auto peer = ln->FeedConn();
  // The first message means the handshake has started.
  ASSERT_TRUE(WaitUntil([&] { return logger->Messages().size() >= 1; }));  // "Handshaking for"

  auto shut = srv->Shutdown(Deadline::In(50ms));
  ASSERT_FALSE(shut.has_value());
  EXPECT_EQ(shut.error().what(), "context deadline exceeded");
  // Established connections only.
  EXPECT_EQ(srv->ActiveConnSize(), 0);
  // Even with no established connection, WaitForConnections still reports the pending handshake.
  EXPECT_FALSE(srv->WaitForConnections(Clock::now() + 10ms));

  // Scripting the failure releases the blocked handshake, after which nothing is left to wait for.
  handshakes.ExpectFailure(transport::ErrLoginTimeExceeded());
  EXPECT_TRUE(srv->WaitForConnections(Clock::now() + 10s));
  EXPECT_TRUE(srv->Shutdown(Deadline::Never()).has_value());
  EXPECT_TRUE(IsErrServerClosed(serving.get().error()));
}

TEST_F(ServerTest, LoginsAreBoundedFromTheirAccept) {
  std::mutex mu;
  std::vector<transport::LoginBounds> seen;
  srv->LoginGraceTime = 30s;
  // Wraps the fixture's fake to record the bounds each handshake receives, then hands the call on
  // unchanged.
  srv->Handshake = [&, fake = handshakes.Func()](int fd, const std::string& remoteAddr,
                                                 std::shared_ptr<const transport::ServerConfig> cfg,
                                                 const transport::LoginBounds& bounds,
                                                 transport::Established done) {
    {
      std::lock_guard lock(mu);
      seen.push_back(bounds);
    }
    fake(fd, remoteAddr, cfg, bounds, std::move(done));
  };
  // Taken before Serve starts, so the deadline (the accept time plus LoginGraceTime) must lie
  // between before+30s and now+30s.
  const auto before = Clock::now();
  auto serving = StartServe();
  auto peer = ln->FeedConn();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  const auto bounds = seen.front();
  ASSERT_TRUE(bounds.Deadline.has_value());
  EXPECT_GE(*bounds.Deadline, before + 30s);
  EXPECT_LE(*bounds.Deadline, Clock::now() + 30s);
  // Releases the blocked handshake so that Shutdown has nothing to wait for.
  handshakes.ExpectFailure(transport::ErrLoginCut());
  EXPECT_TRUE(srv->Shutdown(Deadline::Never()).has_value());
  EXPECT_TRUE(IsErrServerClosed(serving.get().error()));
}

TEST_F(ServerTest, AdmissionDropsSurplusConnectionsAtTheirAccept) {
  // One connection may log in at a time; a unix socket pair has no source of its own.
  srv->StartupAdmission = Admission::New({.Start = 1, .Rate = 100, .Full = 1, .PerSource = 0});
  auto serving = StartServe();
  auto first = ln->FeedConn();
  // The first connection has started its handshake and is blocked in it, holding the only place.
  ASSERT_TRUE(WaitUntil([&] { return logger->Messages().size() >= 1; }));
  auto second = ln->FeedConn();
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& e : logger->Entries()) {
      if (e.msg == "Dropped a connection that has not logged in") return true;
    }
    return false;
  }));
  // Closed at once: the peer reads the end of the stream, and no handshake took it.
  char byte;
  // read returning 0 is end of stream: the server closed the second connection's socket.
  EXPECT_EQ(::read(second.Get(), &byte, 1), 0);
  for (const auto& e : logger->Entries()) {
    if (e.msg == "Dropped a connection that has not logged in") {
      EXPECT_EQ(e.Text("limit"), "max-startups");
    }
  }
  // The first connection still holds its place.
  EXPECT_EQ(srv->StartupAdmission->Pending(), 1);

  // The first one's end frees its place for the next.
  handshakes.ExpectFailure(transport::ErrEndOfStream());
  ASSERT_TRUE(WaitUntil([&] { return srv->StartupAdmission->Pending() == 0; }));
  // Scripted before the third connection arrives, so its handshake ends at once.
  handshakes.ExpectFailure(transport::ErrEndOfStream());
  auto third = ln->FeedConn();
  // Two ended handshakes: the first and the third. The dropped second one never started one.
  EXPECT_TRUE(WaitUntil([&] {
    std::size_t ended = 0;
    for (const auto& msg : logger->Messages()) ended += msg.starts_with("Handshaking was") ? 1 : 0;
    return ended == 2;
  }));
  EXPECT_TRUE(srv->Shutdown(Deadline::Never()).has_value());
  EXPECT_TRUE(IsErrServerClosed(serving.get().error()));
}

}  // namespace
}  // namespace taskoro::sshd::server

namespace taskoro::sshd::server {
namespace {

// Generates each key with ssh-keygen using the given options and passphrase, then checks the type
// readPrivateKey reports. An encrypted key in either format is refused with the parse-error
// prefix.
TEST(ReadPrivateKey, ReadsThePEMAndOpenSSHFormatsAndRefusesEncryptedKeys) {
  struct Case {
    std::string name;
    std::string options;
    std::string passphrase;
    std::string type;  // empty: refused
  };
  testing::TempDir dir;
  for (const auto& [name, options, passphrase, type] : std::vector<Case>{
           {"rsa_pkcs1", "-t rsa -b 2048 -m PEM", "", "ssh-rsa"},
           {"rsa_pkcs8", "-t rsa -b 2048 -m PKCS8", "", "ssh-rsa"},
           {"ec_sec1", "-t ecdsa -b 256 -m PEM", "", "ecdsa-sha2-nistp256"},
           {"ed25519_openssh", "-t ed25519", "", "ssh-ed25519"},
           {"rsa_pkcs1_encrypted", "-t rsa -b 2048 -m PEM", "secret", ""},
           {"ed25519_openssh_encrypted", "-t ed25519", "secret", ""},
       }) {
    SCOPED_TRACE(name);
    const auto path = dir.File(name);
    testing::MakeKey(path, options, passphrase);

    auto key = readPrivateKey(path);

    // An empty type marks a case that must be refused.
    if (type.empty()) {
      ASSERT_FALSE(key.has_value());
      EXPECT_TRUE(key.error().what().starts_with("Fail to parse private key [" + path + "]: "))
          << key.error().what();
    } else {
      ASSERT_TRUE(key.has_value()) << key.error().what();
      EXPECT_EQ((*key)->Type(), type);
    }
  }
}

}  // namespace
}  // namespace taskoro::sshd::server
