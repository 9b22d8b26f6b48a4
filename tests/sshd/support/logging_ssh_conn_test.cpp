/*
 * Tests splitHostPort and the metadata wrapper that NewLoggingSSHConn builds. The wrapper passes
 * the metadata through and derives RemoteHost from splitHostPort's host part. It shows the session
 * ID as lower-case hex. It reads Kex from the handshake state, logging a warning on each call that
 * cannot. It also keeps the connection's error text and authenticated flag.
 */
#include "sshd/support/logging_ssh_conn.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fakes/fake_ssh_conn_metadata.hpp"
#include "tests/support/recording_logger.hpp"

namespace taskoro::sshd::support {
namespace {

using testing::FakeSshConnMetadata;
using testing::RecordingLogger;

struct SplitCase {
  std::string addr;
  std::string host;
  std::string port;
};

class SplitHostPortTest : public ::testing::TestWithParam<SplitCase> {};

// splitHostPort returns host and port as a pair; each part is checked separately for clearer
// failures.
TEST_P(SplitHostPortTest, Splits) {
  const auto& c = GetParam();
  const auto [host, port] = splitHostPort(c.addr);
  EXPECT_EQ(host, c.host) << c.addr;
  EXPECT_EQ(port, c.port) << c.addr;
}

// A bracketed host may hold colons and a zone, and an empty part stays empty. More than one colon
// without brackets, or a bracket out of place, empties both parts.
INSTANTIATE_TEST_SUITE_P(Cases, SplitHostPortTest,
                         ::testing::Values(
                             // well formed
                             SplitCase{"192.0.2.7:22", "192.0.2.7", "22"},
                             SplitCase{"[2001:db8::1]:22", "2001:db8::1", "22"},
                             SplitCase{"[fe80::1%eth0]:2222", "fe80::1%eth0", "2222"},
                             SplitCase{"example.org:22", "example.org", "22"},
                             SplitCase{":22", "", "22"}, SplitCase{"192.0.2.7:", "192.0.2.7", ""},
                             SplitCase{"[]:22", "", "22"},
                             // no colon: the whole text is the host
                             SplitCase{"192.0.2.7", "192.0.2.7", ""}, SplitCase{"", "", ""},
                             // malformed: both parts empty
                             SplitCase{"2001:db8::1", "", ""}, SplitCase{"[2001:db8::1]", "", ""},
                             SplitCase{"[::1]:22:23", "", ""}, SplitCase{"[::1]x:22", "", ""},
                             SplitCase{"[::1:22", "", ""}, SplitCase{"::1]:22", "", ""},
                             SplitCase{"host]:22", "", ""}, SplitCase{"ho[st:22", "", ""},
                             SplitCase{"host:2[2", "", ""}, SplitCase{"[::1]:2]2", "", ""}));

// A text with no colon is kept whole as the host, and an unbracketed IPv6 address gives an empty
// host, as with splitHostPort.
TEST(LoggingSSHConn, RemoteHostDropsThePort) {
  const struct {
    std::string addr;
    std::string host;
  } cases[] = {
      {"192.0.2.7:22", "192.0.2.7"},
      {"[2001:db8::1]:22", "2001:db8::1"},
      {"unix-socket", "unix-socket"},
      {"2001:db8::1", ""},
  };
  for (const auto& c : cases) {
    FakeSshConnMetadata meta;
    meta.remoteAddr = c.addr;
    auto conn = NewLoggingSSHConn(meta, std::make_shared<RecordingLogger>());
    EXPECT_EQ(conn.RemoteHost(), c.host) << c.addr;
  }
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each byte becomes two lower-case hex digits, so an empty ID gives an empty string.
TEST(LoggingSSHConn, SessionIDStrIsLowerCaseHex) {
  const struct {
    std::string id;
    std::string hex;
  } cases[] = {
      {std::string("\x00\xab\xff\x10", 4), "00abff10"},
      {repeat("\xcd", 32), repeat("cd", 32)},  // sha256 exchanges
      {repeat("\x0f", 20), repeat("0f", 20)},  // diffie-hellman-group14-sha1
      {"", ""},
  };
  for (const auto& c : cases) {
    FakeSshConnMetadata meta;
    meta.sessionID = c.id;
    auto conn = NewLoggingSSHConn(meta, std::make_shared<RecordingLogger>());
    EXPECT_EQ(conn.SessionIDStr(), c.hex);
  }
}

// For this version text, ClientVersionStr matches ClientVersion.
TEST(LoggingSSHConn, ForwardsTheMetadata) {
  FakeSshConnMetadata meta;
  meta.user = "SPACE";
  meta.clientVersion = "SSH-2.0-PuTTY_Release_0.78";
  auto conn = NewLoggingSSHConn(meta, std::make_shared<RecordingLogger>());

  EXPECT_EQ(conn.User(), meta.user);
  EXPECT_EQ(conn.SessionID(), meta.sessionID);
  EXPECT_EQ(conn.ClientVersion(), meta.clientVersion);
  EXPECT_EQ(conn.ClientVersionStr(), meta.clientVersion);
  EXPECT_EQ(conn.ServerVersion(), meta.serverVersion);
  EXPECT_EQ(conn.RemoteAddr(), meta.remoteAddr);
  EXPECT_EQ(conn.LocalAddr(), meta.localAddr);
}

// The exchange name comes from the negotiated algorithms in the handshake state, and no warning is
// logged on success.
TEST(LoggingSSHConn, KexReadsTheNegotiatedExchange) {
  FakeSshConnMetadata meta;
  meta.handshake =
      transport::HandshakeState{transport::NegotiatedAlgorithms{"curve25519-sha256@libssh.org"}};
  auto logger = std::make_shared<RecordingLogger>();
  auto conn = NewLoggingSSHConn(meta, logger);

  EXPECT_EQ(conn.Kex(), "curve25519-sha256@libssh.org");
  EXPECT_TRUE(logger->Entries().empty());
}

// Kex fails in two places: when there is no handshake state, or when the state has no negotiated
// algorithms. Each call returns "" and logs its own warning, so two calls give two entries with
// the session ID in hex, "0102".
TEST(LoggingSSHConn, KexWarnsOncePerCallWhenUnreadable) {
  const struct {
    std::optional<transport::HandshakeState> handshake;
    std::string error;
  } cases[] = {
      {std::nullopt, "Failed reflection kex value from handshake state"},
      {transport::HandshakeState{std::nullopt},
       "Failed reflection kex value from negotiated algorithms"},
  };
  for (const auto& c : cases) {
    FakeSshConnMetadata meta;
    meta.sessionID = "\x01\x02";
    meta.handshake = c.handshake;
    auto logger = std::make_shared<RecordingLogger>();
    auto conn = NewLoggingSSHConn(meta, logger);

    EXPECT_EQ(conn.Kex(), "");
    EXPECT_EQ(conn.Kex(), "");

    const auto entries = logger->Entries();
    ASSERT_EQ(entries.size(), 2u) << c.error;
    EXPECT_EQ(entries[0].level, logger::Level::Warn);
    EXPECT_EQ(entries[0].msg, "FailedReflectionKex");
    EXPECT_EQ(entries[0].Keys(), (std::vector<std::string>{"error", "session_id"}));
    EXPECT_EQ(entries[0].Text("error"), c.error);
    EXPECT_EQ(entries[0].Text("session_id"), "0102");
  }
}

TEST(LoggingSSHConn, RecordsTheOutcome) {
  FakeSshConnMetadata meta;
  auto conn = NewLoggingSSHConn(meta, std::make_shared<RecordingLogger>());
  EXPECT_FALSE(conn.Authenticated());
  EXPECT_EQ(conn.Error(), "");

  // Wrap puts the context before the cause, joined by ": ", and nullopt clears the text back to
  // "".
  conn.SetError(util::Error::Wrap(util::Error("db down"), "unexpected error"));
  EXPECT_EQ(conn.Error(), "unexpected error: db down");
  conn.SetError(std::nullopt);
  EXPECT_EQ(conn.Error(), "");

  conn.SetAuthenticated(true);
  EXPECT_TRUE(conn.Authenticated());
}

}  // namespace
}  // namespace taskoro::sshd::support
