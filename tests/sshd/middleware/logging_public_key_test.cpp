/*
 * Tests for the public-key logging middleware. Each test wraps a handler and serves it against
 * fake connection metadata. It then checks four things: the single Info line
 * "PublicKeyAuthentication" with its fields in a fixed order, that the handler's result passes
 * through unchanged, the login counters and duration metric, and that the line is still written
 * when the handler throws. The fixture's logger, registry and metrics persist across the `serve`
 * calls of one test, so counters accumulate unless a test replaces the logger itself.
 */
#include "sshd/middleware/logging_public_key.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sshd/handler/publickey/login_checks.hpp"
#include "sshd/support/logging_ssh_conn.hpp"
#include "tests/support/fakes/fake_ssh_conn_metadata.hpp"
#include "tests/support/metric_values.hpp"
#include "tests/support/recording_logger.hpp"

namespace taskoro::sshd::middleware {
namespace {

using testing::FakeSshConnMetadata;
using testing::RecordingLogger;
using transport::SessionPermissions;

// Passed to every `Serve`; its type "ssh-rsa" is what the `key_type` field reports.
const transport::SshPublicKey kKey{"ssh-rsa", "blob"};

class LoggingPublicKeyTest : public ::testing::Test {
 protected:
  // Wraps a handler that runs `body` on the LoggingSSHConn it is given.
  util::Result<SessionPermissions> serve(
      std::function<util::Result<SessionPermissions>(support::LoggingSSHConn&)> body) {
    // The inner handler receives whatever connection the middleware hands it, not `meta` itself.
    auto next = std::make_shared<server::PublicKeyHandlerFunc>(
        [body](transport::SshConnMetadata& conn, const transport::SshPublicKey&) {
          // A failed cast means the middleware did not wrap the metadata in a LoggingSSHConn.
          // Throwing makes the test fail loudly instead of calling `body` on the wrong object.
          auto* lconn = dynamic_cast<support::LoggingSSHConn*>(&conn);
          if (lconn == nullptr) throw std::logic_error("not a LoggingSSHConn");
          return body(*lconn);
        });
    // The middleware is rebuilt on every call, so a logger swapped into the fixture between calls
    // is the one this call writes to.
    return NewLoggingPublicKey(logger, logins)(next)->Serve(meta, kKey);
  }

  // Expects exactly one entry. On an empty log it returns a default entry, so the following checks
  // fail instead of reading `back()` of an empty vector.
  testing::LogEntry onlyLine() const {
    const auto entries = logger->Entries();
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? testing::LogEntry{} : entries.back();
  }

  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  // LoginMetrics registers into this registry, which the counting test reads back by metric name.
  metrics::RegistryPtr registry = std::make_shared<metrics::Registry>();
  std::shared_ptr<metrics::LoginMetrics> logins = std::make_shared<metrics::LoginMetrics>(registry);
  FakeSshConnMetadata meta;
};

TEST_F(LoggingPublicKeyTest, WritesTheFieldsInOrder) {
  meta.user = "Demo";
  // Two raw bytes, built with an explicit length; they are expected back as lowercase hex, "0fa0".
  meta.sessionID = std::string("\x0f\xa0", 2);
  // The bracketed address with its port is expected to be logged as the bare host.
  meta.remoteAddr = "[2001:db8::1]:50022";
  meta.clientVersion = "SSH-2.0-OpenSSH_9.2p1 Debian-2";
  meta.handshake =
      transport::HandshakeState{transport::NegotiatedAlgorithms{"curve25519-sha256@libssh.org"}};

  (void)serve([](support::LoggingSSHConn&) { return SessionPermissions{}; });

  const auto line = onlyLine();
  EXPECT_EQ(line.level, logger::Level::Info);
  EXPECT_EQ(line.msg, "PublicKeyAuthentication");
  EXPECT_EQ(line.Keys(), (std::vector<std::string>{"session_id", "remote_addr", "space_key",
                                                   "client_version", "key_type", "kex",
                                                   "authenticated", "error", "elapsed_time"}));
  EXPECT_EQ(line.Text("session_id"), "0fa0");
  EXPECT_EQ(line.Text("remote_addr"), "2001:db8::1");
  EXPECT_EQ(line.Text("space_key"), "Demo");
  EXPECT_EQ(line.Text("client_version"), "SSH-2.0-OpenSSH_9.2p1 Debian-2");
  EXPECT_EQ(line.Text("key_type"), "ssh-rsa");
  EXPECT_EQ(line.Text("kex"), "curve25519-sha256@libssh.org");
  // Elapsed time is stored as a nanoseconds value, not as text, so only its type is checked here.
  EXPECT_TRUE(std::holds_alternative<std::chrono::nanoseconds>(*line.Value("elapsed_time")));
}

TEST_F(LoggingPublicKeyTest, LogsWhatTheHandlerRecordedAndReturnsItsResult) {
  const struct {
    const char* name;
    std::function<util::Result<SessionPermissions>(support::LoggingSSHConn&)> body;
    bool authenticated;
    std::string error;
    std::string resultError;  // "" when the handler accepted
  } cases[] = {
      {"accepted",
       [](support::LoggingSSHConn& c) -> util::Result<SessionPermissions> {
         c.SetAuthenticated(true);
         return SessionPermissions{{{"PermissionsKeyUserID", "dev01"}}};
       },
       true, "", ""},
      {"refused",
       [](support::LoggingSSHConn& c) -> util::Result<SessionPermissions> {
         util::Error err("space not found");
         c.SetError(err);
         return std::unexpected(err);
       },
       false, "space not found", "space not found"},
      {"database failure",
       [](support::LoggingSSHConn& c) -> util::Result<SessionPermissions> {
         auto err =
             util::Error::Wrap(util::Error("failed to find space: key=demo"), "unexpected error");
         c.SetError(err);
         return std::unexpected(err);
       },
       false, "unexpected error: failed to find space: key=demo",
       "unexpected error: failed to find space: key=demo"},
      // The middleware reports the record, and passes the result on untouched.
      {"refused without a record",
       [](support::LoggingSSHConn&) -> util::Result<SessionPermissions> {
         // The handler fails without calling SetError. The line then shows `authenticated` false
         // and an empty error, while the returned result still carries "odd".
         return std::unexpected(util::Error("odd"));
       },
       false, "", "odd"},
  };
  for (const auto& c : cases) {
    // A fresh logger per case keeps `onlyLine` to this case's entry; the registry and counters are
    // not reset.
    logger = std::make_shared<RecordingLogger>();

    const auto result = serve(c.body);

    if (c.resultError.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(result->Get("PermissionsKeyUserID"), "dev01");
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().what(), c.resultError) << c.name;
    }
    const auto line = onlyLine();
    // `authenticated` is logged as a bool, so `std::get<bool>` would throw if it were text.
    EXPECT_EQ(std::get<bool>(*line.Value("authenticated")), c.authenticated) << c.name;
    EXPECT_EQ(line.Text("error"), c.error) << c.name;
  }
}

TEST_F(LoggingPublicKeyTest, CountsEachDecisionByResult) {
  namespace publickey = handler::publickey;
  // Builds a handler that records `err` on the connection and returns it as the failure.
  const auto refuse = [](util::Error err) {
    return [err](support::LoggingSSHConn& c) -> util::Result<SessionPermissions> {
      c.SetError(err);
      return std::unexpected(err);
    };
  };
  const struct {
    std::function<util::Result<SessionPermissions>(support::LoggingSSHConn&)> body;
    std::string result;
  } cases[] = {
      {[](support::LoggingSSHConn& c) -> util::Result<SessionPermissions> {
         c.SetAuthenticated(true);
         return SessionPermissions{};
       },
       "ok"},
      {refuse(util::Error(publickey::ErrSpaceNotFound)), "unknown_space"},
      {refuse(util::Error(publickey::ErrNotAllowedRemoteAddress)), "address_not_allowed"},
      {refuse(util::Error(publickey::ErrUserNotFound)), "unknown_key"},
      {refuse(util::Error::Wrap(util::Error("connection refused"), publickey::ErrUnexpected)),
       "database_error"},
      {refuse(util::Error("public key handler installed without its logging middleware")),
       "not_permitted"},
      // The wrapped cause does not decide: only what the handler refused with.
      {refuse(util::Error::Wrap(util::Error(publickey::ErrUserNotFound), "odd")), "not_permitted"},
  };
  // Running totals per result label. After every call all labels seen so far are rechecked, which
  // shows each call raised its own label by one and left the others as they were.
  std::map<std::string, double> expected;
  for (const auto& c : cases) {
    (void)serve(c.body);
    ++expected[c.result];
    for (const auto& [result, count] : expected) {
      EXPECT_EQ(testing::MetricValue(*registry, "taskoro_sshd_logins_total", {{"result", result}}),
                count)
          << c.result << " then " << result;
    }
  }
  // Seven calls were served, so the duration metric must report 7, one observation per call
  // whatever its result.
  EXPECT_EQ(testing::MetricValue(*registry, "taskoro_sshd_login_duration_seconds"),
            std::size(cases));
}

TEST_F(LoggingPublicKeyTest, ElapsedTimeCoversTheHandler) {
  // Filled by the handler with the time it measured for itself, from before to after its 1 ms busy
  // wait.
  std::chrono::steady_clock::duration spent{};
  (void)serve([&](support::LoggingSSHConn&) -> util::Result<SessionPermissions> {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1)) {
    }
    spent = std::chrono::steady_clock::now() - start;
    return SessionPermissions{};
  });

  // The logged time can only be at least `spent` if the middleware's clock starts before the
  // handler runs and stops after it returns.
  EXPECT_GE(std::get<std::chrono::nanoseconds>(*onlyLine().Value("elapsed_time")), spent);
}

TEST_F(LoggingPublicKeyTest, UnreadableKexLeavesAWarningBeforeTheLine) {
  // Without a handshake the key exchange cannot be read. An extra entry is logged first, and the
  // line still follows with an empty `kex`.
  meta.handshake = std::nullopt;

  (void)serve([](support::LoggingSSHConn&) { return SessionPermissions{}; });

  const auto entries = logger->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].msg, "FailedReflectionKex");
  EXPECT_EQ(entries[1].msg, "PublicKeyAuthentication");
  EXPECT_EQ(entries[1].Text("kex"), "");
}

TEST_F(LoggingPublicKeyTest, WritesTheLineWhenTheHandlerEndsAbnormally) {
  // The exception must propagate out of `Serve` unchanged, yet the line is still written with the
  // error recorded before the throw.
  EXPECT_THROW(serve([](support::LoggingSSHConn& c) -> util::Result<SessionPermissions> {
                 c.SetError(util::Error("half way"));
                 throw std::runtime_error("bug");
               }),
               std::runtime_error);

  EXPECT_EQ(onlyLine().Text("error"), "half way");
}

}  // namespace
}  // namespace taskoro::sshd::middleware
