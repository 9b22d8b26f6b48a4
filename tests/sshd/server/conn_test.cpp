// One connection as the Server handles it: public-key callback, channel offers, request dispatch
// and the two deadlines, over a fake transport.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "sshd/server/server.hpp"
#include "tests/sshd/server/fake_transport.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/ssh_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::sshd::server {
namespace {

using namespace std::chrono_literals;
using testing::ChannelOffer;
using testing::FakeConn;
using testing::FakeHandshakes;
using testing::FakeListener;
using testing::FakeRequest;
using testing::RecordingLogger;
using testing::RequestRecord;
using testing::WaitUntil;
using transport::RejectionReason;

// A request handler that records its calls and, when told, holds their ends (it neither
// replies nor calls `done`) until released, as a command that runs on without a thread.
class RecordingHandler final : public ChannelRequestHandler {
 public:
  // Records the request type and the connection's user ID from the session permissions (the tests
  // expect "exec user-1", as set by FakeConn). When holding, it keeps both the request and `done`
  // and returns without a reply, so the server sees a handler that is still running. Otherwise it
  // answers true and reports success at once.
  void Serve(const std::shared_ptr<SshChannel>&, const std::shared_ptr<SshRequest>& req,
             const SessionPermissions& perms, Served done) override {
    {
      // `hold` is read under the same lock that Release uses to clear it. A request is therefore
      // either queued before Release swaps the list, or answered directly; it is never left held
      // after Release.
      std::lock_guard lock(mu_);
      served_.push_back(req->Type() + " " + perms.Get("PermissionsKeyUserID"));
      if (hold) {
        // The shared_ptr keeps the request alive so Release can reply to it later.
        held_.push_back({req, std::move(done)});
        return;
      }
    }
    (void)req->Reply(true, "");
    // Called after the lock is released, so whatever the server runs on completion does not run
    // under mu_.
    done({});
  }
  // Ends the requests held so far, and holds no more.
  void Release() {
    // The held list is swapped out under the lock, and the replies and `done` calls are made
    // outside it. `hold` is cleared first, so a request that arrives after this point is answered
    // at once.
    std::vector<Held> held;
    {
      std::lock_guard lock(mu_);
      hold = false;
      held = std::exchange(held_, {});
    }
    // Held requests are finished in the order they arrived.
    for (auto& [req, done] : held) {
      (void)req->Reply(true, "");
      done({});
    }
  }
  // Returns a copy, so tests can poll it while serving threads append.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return served_;
  }

  bool hold = false;  // under mu_ once serving

 private:
  // One unfinished request together with the continuation that ends it.
  struct Held {
    std::shared_ptr<SshRequest> req;
    Served done;
  };
  std::mutex mu_;
  std::vector<std::string> served_;
  std::vector<Held> held_;
};

// Runs a Server whose handshake is scripted by FakeHandshakes, with Serve on its own thread. Each
// test connects the one FakeConn and drives its channels and requests.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyPath_ = dir_.File("host_key");
    testing::MakeKey(keyPath_);
    srv->Logger = logger;
    srv->PrivateKeyPath = keyPath_;
    srv->Version = "SSH-2.0-Test";
    srv->KeyExchanges = {"curve25519-sha256", "ecdh-sha2-nistp256"};
    // Accepts only ssh-ed25519 keys and stores the login user under PermissionsKeySpaceKey. The
    // configuration test calls it through OnPublicKey with FakeMetadata, whose user is "space".
    srv->PublicKeyHandler = std::make_shared<PublicKeyHandlerFunc>(
        [](SshConnMetadata& meta, const SshPublicKey& key) -> util::Result<SessionPermissions> {
          if (key.Type != "ssh-ed25519") return util::Fail("key refused");
          SessionPermissions perms;
          perms.Extensions["PermissionsKeySpaceKey"] = meta.User();
          return perms;
        });
    // Wraps the scripted handshake so it first keeps a copy of the ServerConfig the server built.
    // The copy is taken under cfgMu_ because the handshake runs on a server thread while Config()
    // reads from the test thread.
    srv->Handshake = [this, fake = handshakes.Func()](
                         int fd, const std::string& remoteAddr,
                         std::shared_ptr<const transport::ServerConfig> cfg,
                         const transport::LoginBounds& bounds, transport::Established done) {
      {
        std::lock_guard lock(cfgMu_);
        cfg_ = *cfg;
      }
      fake(fd, remoteAddr, cfg, bounds, std::move(done));
    };
    // Only "exec" has a handler. Every other request type falls through to the mux's failure
    // reply.
    srv->ChannelRequestMux.Handler("exec", exec);
    // Serve blocks until shutdown, so it runs on its own thread. Its result comes back through
    // `serving` in TearDown.
    serving = std::async(std::launch::async, [this] { return srv->Serve(ln); });
  }
  void TearDown() override {
    // Hangup ends every stream of the connection and Release ends any held commands, so nothing is
    // left for Shutdown to wait on. Serve is then expected to return an error rather than success.
    conn->Hangup();
    exec->Release();
    EXPECT_TRUE(srv->Shutdown(Deadline::In(10s)).has_value());
    EXPECT_FALSE(serving.get().has_value());
  }

  // Connects the scripted client and waits until its handshake is done.
  void Connect() {
    // The scripted connection must be queued for the handshake to hand out. FeedConn gives the
    // server one end of a socket pair, which the handshake closes.
    handshakes.Expect(conn);
    peer_ = ln->FeedConn();
    // The server counts a connection as active only once its handshake has succeeded.
    ASSERT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 1; }));
  }
  // The SSH configuration the latest handshake was given.
  transport::ServerConfig Config() {
    std::lock_guard lock(cfgMu_);
    return cfg_;
  }
  // Matches whole log lines exactly, not prefixes.
  bool Logged(const std::string& msg) {
    for (const auto& m : logger->Messages()) {
      if (m == msg) return true;
    }
    return false;
  }
  // The offer is written on a delivery worker, so it is read under its mutex.
  static bool Accepted(ChannelOffer& offer) {
    std::lock_guard lock(offer.mu);
    return offer.accepted;
  }

  testing::TempDir dir_;
  std::string keyPath_;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<Server> srv = std::make_shared<Server>();
  std::shared_ptr<FakeListener> ln = std::make_shared<FakeListener>();
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  FakeHandshakes handshakes;
  std::shared_ptr<RecordingHandler> exec = std::make_shared<RecordingHandler>();
  std::future<util::Result<void>> serving;
  util::UniqueFd peer_;
  std::mutex cfgMu_;
  transport::ServerConfig cfg_;
};

TEST_F(ConnTest, SessionChannelsAreAcceptedAndOtherTypesRejected) {
  Connect();
  auto forward = conn->Offer("direct-tcpip");
  auto x11 = conn->Offer("x11");
  auto session = conn->Offer("session");
  // Only the session offer is awaited. The checks on the two offers made before it assume the
  // server handled those first.
  ASSERT_TRUE(WaitUntil([&] { return Accepted(*session); }));

  for (const auto& offer : {forward, x11}) {
    std::lock_guard lock(offer->mu);
    EXPECT_FALSE(offer->accepted);
    EXPECT_EQ(offer->rejected, RejectionReason::UnknownChannelType);
    EXPECT_EQ(offer->rejectMessage, "unknown channel type");
  }
  std::lock_guard lock(session->mu);
  EXPECT_FALSE(session->rejected.has_value());
}

// pty-req wants a reply and gets false. env wants none, so FakeRequest records nothing for it.
// Both are logged with the session ID in hex (fakeSessionID).
TEST_F(ConnTest, RequestsWithoutHandlerGetFailureAndLaterExecIsServed) {
  Connect();
  auto session = conn->Offer("session");
  auto pty = std::make_shared<RequestRecord>();
  auto env = std::make_shared<RequestRecord>();
  auto execRecord = std::make_shared<RequestRecord>();
  session->requests->Push(std::make_unique<FakeRequest>("pty-req", true, pty));
  session->requests->Push(std::make_unique<FakeRequest>("env", false, env));
  session->requests->Push(std::make_unique<FakeRequest>("exec", true, execRecord));
  ASSERT_TRUE(WaitUntil([&] { return execRecord->Replies().size() == 1; }));

  EXPECT_EQ(pty->Replies(), std::vector<bool>{false});
  EXPECT_TRUE(env->Replies().empty());
  EXPECT_EQ(execRecord->Replies(), std::vector<bool>{true});
  EXPECT_EQ(exec->Seen(), std::vector<std::string>{"exec user-1"});
  EXPECT_TRUE(Logged("not support request type [01abff] [pty-req]"));
  EXPECT_TRUE(Logged("not support request type [01abff] [env]"));
}

TEST_F(ConnTest, FailuresOfTheChannelAreLoggedAndTheConnectionGoesOn) {
  Connect();
  // The failed Accept is only logged. The next offer on the same connection is still accepted.
  auto broken = conn->Offer("session", /*failAccept=*/true);
  auto session = conn->Offer("session");
  auto record = std::make_shared<RequestRecord>();
  // The reply to "shell" (which has no handler) fails, and that failure is logged rather than
  // ending the connection.
  record->failReply = true;
  session->requests->Push(std::make_unique<FakeRequest>("shell", true, record));
  ASSERT_TRUE(
      WaitUntil([&] { return Logged("Failed other request reply: [01abff] reply failed"); }));

  EXPECT_TRUE(Logged("Error accepting channel: [01abff] accept failed"));
  EXPECT_TRUE(Accepted(*session));
}

TEST_F(ConnTest, ChannelsOfOneConnectionAreServedSideBySide) {
  // Set before Connect, while no server thread reads it yet.
  exec->hold = true;
  Connect();
  auto first = conn->Offer("session");
  first->requests->Push(std::make_unique<FakeRequest>("exec", true));
  ASSERT_TRUE(WaitUntil([&] { return exec->Seen().size() == 1; }));

  // The first command has not ended; the second channel's is served all the same.
  auto second = conn->Offer("session");
  auto secondRecord = std::make_shared<RequestRecord>();
  second->requests->Push(std::make_unique<FakeRequest>("exec", true, secondRecord));
  // The second exec reaches the handler while the first is still held, which is only possible if
  // the channels run concurrently.
  ASSERT_TRUE(WaitUntil([&] { return exec->Seen().size() == 2; }));
  EXPECT_TRUE(Accepted(*second));
  EXPECT_EQ(first->channel->Closes(), 0);
  // No reply yet, because the held handler replies only on Release.
  EXPECT_TRUE(secondRecord->Replies().empty());

  first->requests->Close();
  second->requests->Close();
  exec->Release();
  ASSERT_TRUE(
      WaitUntil([&] { return first->channel->Closes() == 1 && second->channel->Closes() == 1; }));
  EXPECT_EQ(secondRecord->Replies(), std::vector<bool>{true});
}

TEST_F(ConnTest, OffersBeyondMaxSessionsAreProhibitedWhileTheOthersStayOpen) {
  // With at most two sessions, the third session offer must be refused, while the x11 offer counts
  // for nothing.
  srv->MaxSessions = 2;
  Connect();
  auto first = conn->Offer("session");
  auto x11 = conn->Offer("x11");  // refused for its type; it takes no place
  auto second = conn->Offer("session");
  auto third = conn->Offer("session");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(third->mu);
    return third->rejected.has_value();
  }));

  {
    std::lock_guard lock(third->mu);
    // The refusal of a session over the limit uses Prohibited, unlike the UnknownChannelType used
    // for wrong types.
    EXPECT_EQ(third->rejected, RejectionReason::Prohibited);
    EXPECT_EQ(third->rejectMessage, "too many sessions on this connection");
    EXPECT_FALSE(third->accepted);
  }
  EXPECT_TRUE(Accepted(*first));
  EXPECT_TRUE(Accepted(*second));
  EXPECT_EQ(first->channel->Closes(), 0);
  EXPECT_EQ(second->channel->Closes(), 0);
  EXPECT_TRUE(Logged("refused a channel beyond --max-sessions 2 [01abff]"));

  // A channel that ends gives its place to the next offer.
  first->requests->Close();
  // The channel has closed, so its place is free before the fourth offer arrives.
  ASSERT_TRUE(WaitUntil([&] { return first->channel->Closes() == 1; }));
  auto fourth = conn->Offer("session");
  EXPECT_TRUE(WaitUntil([&] { return Accepted(*fourth); }));
  EXPECT_EQ(second->channel->Closes(), 0);
}

TEST_F(ConnTest, TheConnectionEndsOnlyOnceEveryChannelIsDone) {
  exec->hold = true;
  Connect();
  auto session = conn->Offer("session");
  session->requests->Push(std::make_unique<FakeRequest>("exec", true));
  ASSERT_TRUE(WaitUntil([&] { return exec->Seen().size() == 1; }));

  // The client offers no more channels: the server has taken that in, and the connection stays.
  conn->channels->Close();
  session->requests->Close();
  // EndTaken turns true once the server's callback has received the end of the channel stream. It
  // shows the server has seen that end while still keeping the connection.
  ASSERT_TRUE(WaitUntil([&] { return conn->channels->EndTaken(); }));
  EXPECT_EQ(conn->Closes(), 0);
  EXPECT_EQ(srv->CountActiveConn(), 1);

  exec->Release();
  // Only when the held handler finishes does the last channel close, and with it the connection.
  ASSERT_TRUE(WaitUntil([&] { return conn->Closes() == 1; }));
  EXPECT_EQ(session->channel->Closes(), 1);
  EXPECT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 0; }));
}

// The three execs go to one channel. Only the first starts a command; the other two are answered
// false.
TEST_F(ConnTest, ACommandOnAChannelThatRunsOneIsRefusedAndStartsNothing) {
  exec->hold = true;
  Connect();
  auto session = conn->Offer("session");
  std::vector<std::shared_ptr<RequestRecord>> records;
  for (int i = 0; i < 3; ++i) {
    records.push_back(std::make_shared<RequestRecord>());
    session->requests->Push(std::make_unique<FakeRequest>("exec", true, records.back()));
  }
  // The handler runs on a worker of its own: its start may come after the refusals.
  ASSERT_TRUE(WaitUntil([&] {
    return records[1]->Replies() == std::vector<bool>{false} &&
           records[2]->Replies() == std::vector<bool>{false} && !exec->Seen().empty();
  }));
  // Exactly one command started, even though three were asked for.
  EXPECT_EQ(exec->Seen(), std::vector<std::string>{"exec user-1"});
  EXPECT_TRUE(records[0]->Replies().empty()) << "the first is still running";

  exec->Release();
  ASSERT_TRUE(WaitUntil([&] { return records[0]->Replies() == std::vector<bool>{true}; }));
  EXPECT_EQ(exec->Seen().size(), 1u);
}

TEST_F(ConnTest, ChannelDeadlineEndsTheWaitForHandlers) {
  // The held handler never ends by itself. After the request stream closes, the server waits only
  // 100ms before closing the channel anyway.
  srv->ChannelDeadline = 100ms;
  exec->hold = true;
  Connect();
  auto session = conn->Offer("session");
  session->requests->Push(std::make_unique<FakeRequest>("exec", true));
  ASSERT_TRUE(WaitUntil([&] { return exec->Seen().size() == 1; }));
  session->requests->Close();

  ASSERT_TRUE(WaitUntil([&] { return session->channel->Closes() == 1; }));
  EXPECT_TRUE(Logged("deadline exceeded of request handling [01abff]"));
  // Only the channel ends; the connection stays active.
  EXPECT_EQ(srv->CountActiveConn(), 1);
}

TEST_F(ConnTest, ConnectionDeadlineClosesTheConnection) {
  // No channel is ever offered, so after 100ms the connection deadline closes the connection
  // itself.
  srv->ConnDeadline = 100ms;
  Connect();

  ASSERT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 0; }));
  EXPECT_EQ(conn->Closes(), 1);
  EXPECT_TRUE(Logged("deadline exceeded of channels handling [01abff]"));
}

TEST_F(ConnTest, GlobalRequestsAreRefused) {
  Connect();
  auto record = std::make_shared<RequestRecord>();
  // tcpip-forward wants a reply and gets false.
  conn->global->Push(std::make_unique<FakeRequest>("tcpip-forward", true, record));
  EXPECT_TRUE(WaitUntil([&] { return record->Replies() == std::vector<bool>{false}; }));
}

TEST_F(ConnTest, LinesOfOneConnectionComeInOrder) {
  Connect();
  // Hanging up right after the handshake leaves exactly the handshake line and the connection
  // line, in that order.
  conn->Hangup();
  ASSERT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 0; }));

  EXPECT_EQ(logger->Messages(),
            (std::vector<std::string>{"Handshaking for @",
                                      "Connection from [01abff] 192.0.2.7:4711 (SSH-2.0-Fake)"}));
}

TEST_F(ConnTest, ConfigurationCarriesTheFieldsAndACallbackWithTwoDebugLines) {
  Connect();
  // The configuration captured from the handshake wrapper in SetUp.
  auto cfg = Config();
  EXPECT_EQ(cfg.Version, "SSH-2.0-Test");
  EXPECT_EQ(cfg.KeyExchanges,
            (std::vector<std::string>{"curve25519-sha256", "ecdh-sha2-nistp256"}));
  // The signer is loaded from the key file made in SetUp.
  ASSERT_NE(cfg.HostKeySigner, nullptr);
  EXPECT_EQ(cfg.HostKeySigner->Type(), "ssh-ed25519");

  struct Case {
    std::string keyType;
    bool accepted;
    std::vector<std::string> lines;
  };
  const std::string start = "Start client offers a public key for authentication.";
  const std::string finish = "Finish client offers a public key for authentication.";
  for (const auto& [keyType, accepted, lines] :
       std::vector<Case>{{"ssh-ed25519", true, {start, finish}}, {"ssh-rsa", false, {start}}}) {
    SCOPED_TRACE(keyType);
    // Only lines logged after this point are compared, which leaves out the handshake's own lines.
    auto before = logger->Messages().size();
    testing::FakeMetadata meta;
    // An accepted key logs both lines; a refused one logs only the start line.
    auto perms = Config().OnPublicKey(meta, SshPublicKey{keyType, "blob"});
    EXPECT_EQ(perms.has_value(), accepted);
    if (perms) {
      // "space" is FakeMetadata's user name, copied by the handler in SetUp.
      EXPECT_EQ(perms->Get("PermissionsKeySpaceKey"), "space");
    }
    auto messages = logger->Messages();
    EXPECT_EQ(std::vector<std::string>(messages.begin() + before, messages.end()), lines);
  }
}

}  // namespace
}  // namespace taskoro::sshd::server
