// The transport driven by the real OpenSSH client against a small server made of its API.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>

#include "sshd/transport/host_key.hpp"
#include "sshd/transport/wire.hpp"
#include "tests/sshd/transport/test_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process_figures.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/ssh_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::sshd::transport {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundSsh;
using testing::OpenFds;
using testing::ReadFile;
using testing::RunSsh;
using testing::TempDir;
using testing::TestServer;
using testing::Threads;
using testing::WaitUntil;
using testing::WriteFile;

// Connects, sends `bytes` and closes.
void connectAndClose(int port, const std::string& bytes) {
  const auto fd = testing::ConnectTCP(static_cast<std::uint16_t>(port));
  if (fd.Valid() && !bytes.empty()) {
    [[maybe_unused]] auto n = ::write(fd.Get(), bytes.data(), bytes.size());
  }
}

// Makes a key pair at `path`; returns the public key's wire encoding.
std::string MakeKey(const std::string& path, const std::string& keygenOptions = "-t ed25519") {
  testing::MakeKey(path, keygenOptions);
  return wire::Base64Decode(testing::PublicKeyBase64(path)).value_or("");
}

// Whether the process's threads (or descriptors) come back to `n` within a few seconds: idle
// workers end after a while.
bool ThreadsSettleAt(std::size_t n) {
  return WaitUntil([&] { return Threads() == n; }, 5s);
}
bool FdsSettleAt(std::size_t n) {
  return WaitUntil([&] { return OpenFds() == n; }, 5s);
}

const std::vector<std::string> kKex = {"curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                                       "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
                                       "diffie-hellman-group14-sha1"};

class TransportE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    MakeKey(dir_->File("host"));
    alice_ = MakeKey(dir_->File("alice"));
    bob_ = MakeKey(dir_->File("bob"));
    carol_ = MakeKey(dir_->File("carol"), "-t rsa -b 2048");
    dave_ = MakeKey(dir_->File("dave"), "-t ecdsa -b 384");
    for (int i = 0; i < 7; ++i) strangers_.push_back(MakeKey(dir_->File(stranger(i))));
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    auto hostKey = ParsePrivateKey(ReadFile(dir_->File("host")));
    ASSERT_TRUE(hostKey.has_value()) << hostKey.error().what();
    const std::map<std::string, std::string> keys = {
        {alice_, "alice"}, {bob_, "bob"}, {carol_, "carol"}, {dave_, "dave"}};
    server_ = std::make_unique<TestServer>(*hostKey, keys, kKex);
  }

  static std::string stranger(int i) { return "stranger" + std::to_string(i); }
  std::string ssh(const std::vector<std::string>& keys, const std::string& options = "") const {
    std::vector<std::string> paths;
    for (const auto& k : keys) paths.push_back(dir_->File(k));
    return testing::SshLine(server_->Port(), paths, options);
  }

  static TempDir* dir_;
  static std::string alice_, bob_, carol_, dave_;
  static std::vector<std::string> strangers_;
  std::unique_ptr<TestServer> server_;
};

TempDir* TransportE2E::dir_ = nullptr;
std::string TransportE2E::alice_, TransportE2E::bob_, TransportE2E::carol_, TransportE2E::dave_;
std::vector<std::string> TransportE2E::strangers_;

TEST_F(TransportE2E, LoginGetsThePermissionsOfTheKeyThatSigned) {
  struct Case {
    std::vector<std::string> keys;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"alice"}, 0, "alice\n"},
      {{"bob"}, 0, "bob\n"},
      {{"carol"}, 0, "carol\n"},  // RSA, signed with rsa-sha2-512
      {{"dave"}, 0, "dave\n"},    // ECDSA P-384
      {{stranger(0)}, 255, ""},
      // A refused key first, then an accepted one.
      {{stranger(0), "bob"}, 0, "bob\n"},
  };
  for (const auto& c : cases) {
    const auto r = RunSsh(*dir_, ssh(c.keys), "whoami");
    EXPECT_EQ(r.status, c.status) << c.keys.front() << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.keys.front();
  }
  // The offer and the signed request that follows it cost one callback.
  EXPECT_EQ(server_->CallbackCalls(alice_), 1);
  EXPECT_EQ(server_->CallbackCalls(bob_), 2);
}

TEST_F(TransportE2E, SixRefusedKeysEndTheConnection) {
  std::vector<std::string> keys;
  for (int i = 0; i < 7; ++i) keys.push_back(stranger(i));
  const auto r = RunSsh(*dir_, ssh(keys, "-o LogLevel=INFO"), "whoami");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("too many authentication failures"), std::string::npos) << r.err;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(server_->CallbackCalls(strangers_[i]), 1) << i;
  EXPECT_EQ(server_->CallbackCalls(strangers_[6]), 0);
  ASSERT_TRUE(server_->WaitIdle());
  const auto errors = server_->HandshakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "too many authentication failures");
  EXPECT_FALSE(errors[0].endOfStream);
}

TEST_F(TransportE2E, KeyLookUpThatOutlastsTheLoginLimitLogsNobodyIn) {
  server_->BoundLogins(std::chrono::milliseconds(300), std::chrono::milliseconds(600));
  const auto r = RunSsh(*dir_, ssh({"alice"}, "-o LogLevel=INFO"), "whoami");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("login time limit exceeded"), std::string::npos) << r.err;
  ASSERT_TRUE(server_->WaitIdle());
  // The login ended at its limit, without waiting for the look-up, which still ends.
  EXPECT_TRUE(WaitUntil([&] { return server_->CallbackCalls(alice_) != 0; }));
  EXPECT_EQ(server_->CallbackCalls(alice_), 1);
  const auto errors = server_->HandshakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "login time limit exceeded");
  EXPECT_FALSE(errors[0].endOfStream);
}

TEST_F(TransportE2E, SessionChannelsAreAcceptedOthersRefused) {
  const auto forwarded = RunSsh(*dir_, ssh({"alice"}, "-W 127.0.0.1:9"), "");
  EXPECT_EQ(forwarded.status, 255);
  const auto session = RunSsh(*dir_, ssh({"alice"}), "whoami");
  EXPECT_EQ(session.status, 0) << session.err;
  ASSERT_TRUE(server_->WaitIdle());
  EXPECT_EQ(server_->ChannelTypes(), (std::vector<std::string>{"direct-tcpip", "session"}));
}

TEST_F(TransportE2E, ExecCarriesDataStderrAndExitStatus) {
  struct Case {
    std::string command;
    std::string input;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"echo", "hello over ssh\n", 0, "hello over ssh\n", ""},
      {"echo", "", 0, "", ""},
      {"fail 7", "", 7, "", "failing on purpose\n"},
      {"fail 255", "", 255, "", "failing on purpose\n"},
  };
  for (const auto& c : cases) {
    WriteFile(dir_->File("in"), c.input);
    const auto r = RunSsh(*dir_, ssh({"alice"}), c.command, dir_->File("in"));
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
  }
}

TEST_F(TransportE2E, LargeTransfersArriveIntactBothWays) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"echo", 12 * 1024 * 1024 + 17},
      {"lazyecho", 3 * 1024 * 1024 + 5},
  };
  std::mt19937_64 rng(42);
  for (const auto& [command, size] : cases) {
    std::string data(size, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    WriteFile(dir_->File("large"), data);
    const auto r = RunSsh(*dir_, ssh({"alice"}), command, dir_->File("large"));
    ASSERT_EQ(r.status, 0) << command << ": " << r.err;
    ASSERT_EQ(r.out.size(), data.size()) << command;
    EXPECT_TRUE(r.out == data) << command << ": echoed data differs";
  }
}

TEST_F(TransportE2E, PumpCarriesAProcessStreams) {
  struct Case {
    std::string command;
    std::size_t inputSize;
    int status;
    std::size_t echoed;  // leading input bytes expected back
    std::string out;     // then this
    std::size_t errSize;
    bool allInput;  // the child took all of the input before its outputs ended
  };
  constexpr std::size_t kAll = std::string::npos;
  const Case cases[] = {
      {"run cat", 12 * 1024 * 1024 + 17, 0, kAll, "", 0, true},
      // The input piles up in the pipe and in libssh before the child reads.
      {"run sleep 0.3; cat", 3 * 1024 * 1024 + 5, 0, kAll, "", 0, true},
      // The input arrives before the pump: some in the channel's buffer, the rest in libssh.
      {"laterun cat", 3 * 1024 * 1024 + 3, 0, kAll, "", 0, true},
      // A child filling its stderr pipe before writing any output.
      {"run head -c 2097152 /dev/zero >&2; echo out", 0, 0, 0, "out\n", 2097152, true},
      // A child that never reads its input.
      {"run exit 3", 1024 * 1024, 3, 0, "", 0, false},
      // Output that ends long before the input does.
      {"run head -c 7", 4 * 1024 * 1024, 0, 7, "", 0, false},
  };
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    std::string input(c.inputSize, '\0');
    for (auto& ch : input) ch = static_cast<char>(rng());
    WriteFile(dir_->File("in"), input);
    const auto r = RunSsh(*dir_, ssh({"alice"}), c.command, dir_->File("in"));

    EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err.substr(0, 200);
    const std::string want = input.substr(0, c.echoed) + c.out;
    EXPECT_EQ(r.out.size(), want.size()) << c.command;
    EXPECT_TRUE(r.out == want) << c.command << ": output differs";
    EXPECT_EQ(r.err.size(), c.errSize) << c.command;
    const auto pumps = server_->PumpResults();
    ASSERT_FALSE(pumps.empty()) << c.command;
    EXPECT_EQ(pumps.back().n, want.size()) << c.command;
    if (c.allInput) {
      EXPECT_EQ(pumps.back().in, c.inputSize) << c.command;
    } else {
      EXPECT_LE(pumps.back().in, c.inputSize) << c.command;
    }
    EXPECT_FALSE(pumps.back().err.has_value()) << c.command << ": " << pumps.back().err->what();
  }
}

TEST_F(TransportE2E, HundredsOfLoginsInARow) {
  for (int i = 0; i < 200; ++i) {
    const auto r = RunSsh(*dir_, ssh({"alice"}), "whoami");
    ASSERT_EQ(r.status, 0) << "login " << i << ": " << r.err;
    ASSERT_EQ(r.out, "alice\n") << "login " << i;
  }
  EXPECT_EQ(server_->CallbackCalls(alice_), 200);
}

TEST_F(TransportE2E, VanishingPeerLeavesNoThreadOrDescriptor) {
  // Settle the threads the fixture itself started.
  ASSERT_TRUE(server_->WaitIdle());
  const auto threads = Threads();
  const auto fds = OpenFds();
  for (const std::string command : {"flood", "wait", "run yes"}) {
    auto client = std::make_unique<BackgroundSsh>(ssh({"alice"}), command);
    const auto floodBefore = server_->FloodBytes();
    // Wait for the connection to be busy: flooding, blocked in Read, or pumping.
    EXPECT_TRUE(WaitUntil([&] {
      return command == "flood"  ? server_->FloodBytes() > floodBefore + (1 << 20)
             : command == "wait" ? server_->Waiting() > 0
                                 : server_->PumpsStarted() > 0;
    })) << command;
    client.reset();  // killed, its pipe closed
    ASSERT_TRUE(server_->WaitIdle()) << command;
    EXPECT_TRUE(ThreadsSettleAt(threads)) << command;
    EXPECT_TRUE(FdsSettleAt(fds)) << command;
  }
  // The pump saw the channel close before the output ended; its child lost its pipes.
  const auto pumps = server_->PumpResults();
  ASSERT_EQ(pumps.size(), 1u);
  EXPECT_TRUE(pumps[0].err.has_value());
}

TEST_F(TransportE2E, ServerCloseEndsTheConnectionAndItsStreams) {
  ASSERT_TRUE(server_->WaitIdle());
  const auto threads = Threads();
  // Once the handler is blocked in Read and the test server's connection thread in Next.
  auto client = std::make_unique<BackgroundSsh>(ssh({"alice"}), "wait");
  ASSERT_TRUE(server_->WaitAccepted(1));
  ASSERT_TRUE(WaitUntil([&] { return server_->Waiting() > 0; }));
  server_->CloseAll();
  ASSERT_TRUE(server_->WaitIdle());
  EXPECT_TRUE(ThreadsSettleAt(threads));
}

TEST_F(TransportE2E, EndOfStreamBeforeLoginIsEof) {
  // Closed at once; and closed after the identification string.
  connectAndClose(server_->Port(), "");
  connectAndClose(server_->Port(), "SSH-2.0-probe\r\n");
  ASSERT_TRUE(server_->WaitAccepted(2));
  ASSERT_TRUE(server_->WaitIdle());
  const auto errors = server_->HandshakeErrors();
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.text, "EOF");
    EXPECT_TRUE(e.endOfStream);
  }
}

TEST_F(TransportE2E, ClientSeesIdentificationAndAlgorithms) {
  const auto r = RunSsh(*dir_, ssh({"alice"}, "-vv"), "whoami");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("remote software version Taskoro_2.0"), std::string::npos) << r.err;
  const auto peer = r.err.find("peer server KEXINIT proposal");
  ASSERT_NE(peer, std::string::npos);
  const auto proposal = r.err.substr(peer);
  for (const std::string line :
       {// libssh appends its marker for the strict key exchange.
        "KEX algorithms: curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
        "ecdh-sha2-nistp521,diffie-hellman-group14-sha1,kex-strict-s-v00@openssh.com",
        "ciphers stoc: aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,"
        "aes192-ctr,aes256-ctr",
        "MACs stoc: hmac-sha2-256-etm@openssh.com,hmac-sha2-256,hmac-sha1",
        "compression stoc: none"}) {
    // The whole line: nothing may follow the list.
    const auto at = proposal.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << proposal;
    EXPECT_TRUE(std::string("\r\n").find(proposal[at + line.size()]) != std::string::npos)
        << line << "\n"
        << proposal;
  }
}

TEST_F(TransportE2E, SessionIdentifierHasTheLengthOfTheExchangeHash) {
  const std::map<std::string, std::size_t> bytes = {{"curve25519-sha256@libssh.org", 32},
                                                    {"ecdh-sha2-nistp256", 32},
                                                    {"ecdh-sha2-nistp384", 48},
                                                    {"ecdh-sha2-nistp521", 64},
                                                    {"diffie-hellman-group14-sha1", 20}};
  std::set<std::string> seen;
  for (const auto& [kex, n] : bytes) {
    const auto r = RunSsh(*dir_, ssh({"alice"}, "-o KexAlgorithms=" + kex), "sid");
    ASSERT_EQ(r.status, 0) << kex << ": " << r.err;
    const auto space = r.out.find(' ');
    ASSERT_NE(space, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(0, space), kex);
    const auto sid = r.out.substr(space + 1, r.out.size() - space - 2);
    EXPECT_EQ(sid.size(), 2 * n) << kex;
    EXPECT_TRUE(seen.insert(sid).second) << "repeated session identifier";
  }
}

}  // namespace
}  // namespace taskoro::sshd::transport
