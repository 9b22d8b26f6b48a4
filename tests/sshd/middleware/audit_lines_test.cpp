// The record lines of both logging middlewares survive a burst that the logger's sampling
// thins out for every other line.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "shared/infrastructure/crosscutting/logger/structured_logger.hpp"
#include "sshd/middleware/logging_channel_request.hpp"
#include "sshd/middleware/logging_public_key.hpp"
#include "tests/support/fakes/fake_ssh_channel.hpp"
#include "tests/support/fakes/fake_ssh_conn_metadata.hpp"
#include "tests/support/fakes/fake_ssh_request.hpp"
#include "tests/support/fakes/serve_and_wait.hpp"

namespace taskoro::sshd::middleware {
namespace {

// Reads the whole log back with pread from offset 0, since the logger's writes have moved the
// descriptor's offset to the end. Lines are counted by their JSON msg field; a line that is not
// JSON makes nlohmann::json::parse throw.
std::map<std::string, int> linesPerMessage(int fd) {
  std::string text;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  std::map<std::string, int> counts;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    ++counts[nlohmann::json::parse(line)["msg"].get<std::string>()];
  }
  return counts;
}

TEST(AuditLines, AThousandLoginsAndRequestsWithinOneSecondAreAllWritten) {
  // An anonymous in-memory file serves as both the line sink and the error sink, so every line the
  // logger writes ends up in one place to count.
  const int fd = ::memfd_create("log", 0);
  ASSERT_GE(fd, 0);
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // The clock is the test's own and starts at a fixed instant, so the logger's sampling sees only
  // the time the loop advances.
  auto log = logger::NewStructuredLogger(
      model::LoggerConfig{}, {.lineFd = fd, .errorFd = fd, .clock = [&now] { return now; }});
  // The key handler refuses every login; the logging middleware still writes its record line for
  // each attempt.
  auto login = NewLoggingPublicKey(log, std::make_shared<metrics::LoginMetrics>())(
      std::make_shared<server::PublicKeyHandlerFunc>(
          [](transport::SshConnMetadata&, const transport::SshPublicKey&)
              -> util::Result<transport::SessionPermissions> { return util::Fail("refused"); }));
  auto request = NewLoggingChannelRequest(
      log,
      std::make_shared<metrics::GitMetrics>())(std::make_shared<server::ChannelRequestHandlerFunc>(
      [](const std::shared_ptr<transport::SshChannel>&,
         const std::shared_ptr<transport::SshRequest>&, const transport::SessionPermissions&) {}));
  testing::FakeSshConnMetadata meta;
  auto channel = std::make_shared<testing::FakeSshChannel>();

  for (int i = 0; i < 1000; ++i) {
    (void)login->Serve(meta, {"ssh-ed25519", "blob"});
    ASSERT_TRUE(testing::ServeAndWait(*request, channel,
                                      std::make_shared<testing::FakeSshRequest>("exec", true), {})
                    .has_value());
    log->Infof("Handshaking was terminated: {}", "EOF");
    // At 900 µs a round, all 1000 rounds fall within 0.9 s, inside one second as the sampling sees
    // it.
    now += std::chrono::microseconds(900);
  }

  // The two record lines come through all 1000 times, while the ordinary Infof line is thinned to
  // 109.
  EXPECT_EQ(linesPerMessage(fd), (std::map<std::string, int>{
                                     {"ChannelRequest", 1000},
                                     {"Handshaking was terminated: EOF", 109},
                                     {"PublicKeyAuthentication", 1000},
                                 }));
  ::close(fd);
}

}  // namespace
}  // namespace taskoro::sshd::middleware
