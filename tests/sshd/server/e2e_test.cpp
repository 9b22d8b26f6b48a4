// The Server on the real transport, driven by the OpenSSH client and by misbehaving peers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "sshd/listener/socket_listener.hpp"
#include "sshd/server/server.hpp"
#include "sshd/transport/wire.hpp"
#include "tests/support/process_figures.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/ssh_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::sshd::server {
namespace {

using namespace std::chrono_literals;
using testing::RecordingLogger;
using testing::WaitUntil;

// The wire encoding of the public key beside the private key at `path`.
std::string PublicBlob(const std::string& path) {
  // Turns the base64 form of the key file's public half into the binary blob the server compares
  // with the offered key.
  return transport::wire::Base64Decode(testing::PublicKeyBase64(path)).value_or("");
}

// The command of an "exec" payload (one SSH string).
std::string ExecCommand(const std::string& payload) {
  // An SSH string is a 4-byte length followed by its bytes. Everything after the length is taken
  // as the command, and a payload too short for the length yields an empty command.
  if (payload.size() < 4) return "";
  return payload.substr(4);
}

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto hostKey = dir.File("host_key");
    userKey = dir.File("id_user");
    otherKey = dir.File("id_other");
    // One host key, one user key that is accepted, and one other key that is refused.
    for (const auto& key : {hostKey, userKey, otherKey}) testing::MakeKey(key);

    srv->Logger = logger;
    srv->Version = "SSH-2.0-Taskoro_2.0";
    srv->KeyExchanges = {"curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                         "ecdh-sha2-nistp521", "diffie-hellman-group14-sha1"};
    srv->PrivateKeyPath = hostKey;
    // Accepts only the blob of id_user and stores the session ID in the permissions.
    srv->PublicKeyHandler = std::make_shared<PublicKeyHandlerFunc>(
        [blob = PublicBlob(userKey)](SshConnMetadata& meta,
                                     const SshPublicKey& key) -> util::Result<SessionPermissions> {
          if (key.Blob != blob) return util::Fail("unknown key");
          SessionPermissions perms;
          perms.Extensions["PermissionsKeySessionID"] = meta.SessionID();
          return perms;
        });
    // "exec" echoes its command; the command "hold" waits until the test lets it go.
    srv->ChannelRequestMux.Handler(
        "exec", std::make_shared<ChannelRequestHandlerFunc>(
                    [this](const std::shared_ptr<SshChannel>& ch,
                           const std::shared_ptr<SshRequest>& req, const SessionPermissions&) {
                      (void)req->Reply(true, "");
                      // The reply is sent before the command runs. The command text is the payload
                      // after its length prefix.
                      auto command = ExecCommand(req->Payload());
                      {
                        std::lock_guard lock(execMu);
                        executed.push_back(command);
                      }
                      // Blocks this handler until TearDown or the test sets `release`.
                      if (command == "hold") held.wait();
                      auto line = command + "\n";
                      (void)ch->Write(line);
                      (void)ch->SendRequest("exit-status", false, std::string("\0\0\0\0", 4));
                      (void)ch->Close();
                    }));

    auto ln = listener::SocketListener::ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(ln.has_value());
    port = static_cast<std::uint16_t>(std::stoi((*ln)->Addr().substr(10)));
    // The listener is moved into a shared_ptr owned by the serving lambda.
    serving = std::async(std::launch::async, [this, l = std::shared_ptr<Listener>(std::move(*ln))] {
      return srv->Serve(l);
    });
  }
  void TearDown() override {
    // A promise can be set only once; a second set_value throws. The flag guards against that, and
    // releasing the hold lets any held handler end before Shutdown waits.
    if (!releasedHold) release.set_value();
    EXPECT_TRUE(srv->Shutdown(Deadline::In(20s)).has_value());
    // After Shutdown, Serve ends with the server-closed error, not success.
    EXPECT_TRUE(IsErrServerClosed(serving.get().error()));
  }

  std::string Ssh(const std::string& key, const std::string& options = "") {
    return testing::SshLine(port, {key}, options);
  }
  // Adds 1 for each log line that starts with `prefix`.
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& m : logger->Messages()) n += m.starts_with(prefix);
    return n;
  }

  std::vector<std::string> Executed() {
    std::lock_guard lock(execMu);
    return executed;
  }

  testing::TempDir dir;
  std::string userKey, otherKey;
  std::mutex execMu;
  std::vector<std::string> executed;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<Server> srv = std::make_shared<Server>();
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  bool releasedHold = false;
  std::uint16_t port = 0;
  std::future<util::Result<void>> serving;
};

TEST_F(E2ETest, TheRightKeyLogsInAndExecIsServedWithLinesInOrder) {
  auto r = testing::RunSsh(dir, Ssh(userKey), "echo hello");

  EXPECT_EQ(r.status, 0) << r.err;
  // The exec handler echoes the command, so the output is the command plus a newline.
  EXPECT_EQ(r.out, "echo hello\n");
  ASSERT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 0; }));
  auto messages = logger->Messages();
  std::vector<std::string> server;
  // Keeps only the server lines of interest, in log order, to check their sequence.
  for (const auto& m : messages) {
    for (const char* prefix : {"Handshaking for 127.0.0.1:", "Start client offers",
                               "Finish client offers", "Connection from ["}) {
      if (m.starts_with(prefix)) server.push_back(prefix);
    }
  }
  EXPECT_EQ(server, (std::vector<std::string>{"Handshaking for 127.0.0.1:", "Start client offers",
                                              "Finish client offers", "Connection from ["}));
  auto connection = *std::find_if(messages.begin(), messages.end(),
                                  [](const auto& m) { return m.starts_with("Connection from ["); });
  EXPECT_NE(connection.find("] 127.0.0.1:"), std::string::npos) << connection;
  EXPECT_NE(connection.find(" (SSH-2.0-OpenSSH"), std::string::npos) << connection;
}

TEST_F(E2ETest, OtherKeysAreRefusedAndNeverCounted) {
  auto r = testing::RunSsh(dir, Ssh(otherKey), "echo hello");

  // The client exits 255 when authentication fails.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  ASSERT_TRUE(WaitUntil([&] { return Count("Error on handshaking: ") == 1; }));
  EXPECT_EQ(Count("Start client offers"), 1);
  // The handler refused the key, so only the start line of the callback was logged.
  EXPECT_EQ(Count("Finish client offers"), 0);
  EXPECT_EQ(Count("Connection from ["), 0);
  EXPECT_EQ(srv->CountActiveConn(), 0);
}

TEST_F(E2ETest, PtyAndEnvAreRefusedWhileALaterExecIsServed) {
  // A client that insists on a terminal gives up once it is refused, after it has sent its exec.
  auto r = testing::RunSsh(dir, Ssh(userKey, "-tt -o SetEnv=GREETING=hi"), "echo hello");

  EXPECT_NE(r.err.find("PTY allocation request failed"), std::string::npos) << r.err;
  ASSERT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 0; }));
  EXPECT_EQ(Executed(), std::vector<std::string>{"echo hello"});
  EXPECT_EQ(Count("not support request type ["), 2);
  auto messages = logger->Messages();
  auto sid = std::find_if(messages.begin(), messages.end(),
                          [](const auto& m) { return m.starts_with("Connection from ["); });
  ASSERT_NE(sid, messages.end());
  // 17 is the length of "Connection from [". The session ID runs from there to the first ']'.
  auto id = sid->substr(17, sid->find(']') - 17);
  EXPECT_EQ(Count("not support request type [" + id + "] [pty-req]"), 1);
  EXPECT_EQ(Count("not support request type [" + id + "] [env]"), 1);
}

TEST_F(E2ETest, ChannelsOtherThanSessionAreRefused) {
  // -W asks for a direct-tcpip channel, which the server refuses.
  auto r = testing::RunSsh(dir, Ssh(userKey, "-W 127.0.0.1:9"), "");

  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("stdio forwarding failed"), std::string::npos) << r.err;
  EXPECT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 0; }));
}

TEST_F(E2ETest, BadPeersDoNotDisturbOthersAndLeaveNothingBehind) {
  // Warm up once, so that the thread that serves (started beside the test) and what the
  // transport keeps for the whole process are there when the threads are counted.
  ASSERT_EQ(testing::RunSsh(dir, Ssh(userKey), "warm").status, 0);
  // The thread and descriptor counts taken here are the baseline that must return at the end.
  const auto threads = testing::ThreadsBesidesEngine();
  const auto fds = testing::OpenFds();

  // Keeps one connection open on "hold" throughout, to show that bad peers don't disturb it.
  testing::BackgroundSsh holder(Ssh(userKey), "hold");
  ASSERT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 1; }, 30s));
  auto served = [&] { return testing::RunSsh(dir, Ssh(userKey), "still").out == "still\n"; };

  {  // garbage instead of a banner
    auto peer = testing::ConnectTCP(port);
    std::string garbage = "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(600, '\x7f');
    EXPECT_GT(::write(peer.Get(), garbage.data(), garbage.size()), 0);
    char buf[512];
    // Reads until the server closes the socket, then leaves.
    while (::read(peer.Get(), buf, sizeof buf) > 0) {
    }
  }
  EXPECT_TRUE(served());
  {  // a peer that leaves in the middle of the key exchange
    auto peer = testing::ConnectTCP(port);
    std::string banner = "SSH-2.0-Test\r\n";
    EXPECT_GT(::write(peer.Get(), banner.data(), banner.size()), 0);
    char buf[64];
    // Reads the server's banner before sending a partial packet and leaving.
    EXPECT_GT(::read(peer.Get(), buf, sizeof buf), 0);
    std::string partial("\x00\x00\x01\x00\x0a\x14", 6);
    EXPECT_GT(::write(peer.Get(), partial.data(), partial.size()), 0);
  }
  EXPECT_TRUE(served());
  {  // a peer that sends nothing while another one is served
    // The silent peer stays connected while another client is served, so one stalled handshake
    // blocks no one else.
    auto silent = testing::ConnectTCP(port);
    ASSERT_TRUE(silent.Valid());
    EXPECT_TRUE(served());
  }
  {  // many peers at once that connect and drop
    std::vector<testing::UniqueFd> peers;
    // The 200 sockets connect, then close together when `peers` goes out of scope.
    for (int i = 0; i < 200; ++i) peers.push_back(testing::ConnectTCP(port));
    EXPECT_EQ(std::count_if(peers.begin(), peers.end(), [](auto& p) { return p.Valid(); }), 200);
  }
  EXPECT_TRUE(served());

  release.set_value();
  releasedHold = true;
  // Once released, the held command finishes and its client exits 0.
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_TRUE(WaitUntil([&] { return srv->CountActiveConn() == 0; }, 30s));
  // The count before may hold the warm-up's closed socket, which lingers (up to a second) until
  // its client has read the disconnect.
  EXPECT_TRUE(WaitUntil([&] { return testing::OpenFds() <= fds; }, 30s))
      << testing::OpenFds() << " descriptors, " << fds << " before";
  EXPECT_TRUE(WaitUntil([&] { return testing::ThreadsBesidesEngine() == threads; }, 30s))
      << testing::ThreadsBesidesEngine() << " threads, " << threads << " before";
  EXPECT_GE(Count("Handshaking was terminated: EOF"), 1);
  // warm-up, holder, three bad peers each followed by a served client, 200 peers, one more client
  EXPECT_EQ(Count("Handshaking for "), 2 + 3 * 2 + 200 + 1);
}

}  // namespace
}  // namespace taskoro::sshd::server
