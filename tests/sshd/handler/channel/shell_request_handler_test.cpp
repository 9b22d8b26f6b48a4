/*
 * Tests the handler for a "shell" request, which grants no shell. It replies when asked and writes
 * a greeting naming the user ID from the session permissions to stderr. It then sends exit-status
 * 1 and closes the channel. The first test wraps the handler in the logging middleware and checks
 * the event order, the exit-status payload and the single log entry. The other tests run the
 * handler alone on a raw or logging channel, vary the reply flag and the user ID, and check that a
 * reply error takes precedence over an exit-status error in the record.
 */
#include "sshd/handler/channel/shell_request_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sshd/handler/permissions.hpp"
#include "sshd/middleware/logging_channel_request.hpp"
#include "sshd/support/logging_channel.hpp"
#include "tests/support/fakes/fake_ssh_channel.hpp"
#include "tests/support/fakes/fake_ssh_request.hpp"
#include "tests/support/fakes/serve_and_wait.hpp"
#include "tests/support/recording_logger.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

using testing::FakeSshChannel;
using testing::FakeSshRequest;
using testing::RecordingLogger;
using testing::ServeAndWait;
using transport::SessionPermissions;

// The exit-status payload: a 4-byte big-endian integer with the value 1.
const std::string kExitStatus1("\0\0\0\1", 4);

SessionPermissions permsOf(const std::string& userID) {
  SessionPermissions perms;
  // With an empty ID no extension is set, and the greeting then shows an empty name.
  if (!userID.empty()) perms.Extensions[PermissionsKeyUserID] = userID;
  return perms;
}

TEST(ShellRequestHandler, GreetsEndsWithStatusOneAndLogsThroughTheMiddleware) {
  auto logger = std::make_shared<RecordingLogger>();
  auto ch = std::make_shared<FakeSshChannel>();
  auto req = std::make_shared<FakeSshRequest>("shell", true);
  req->journal = ch->journal;
  auto handler = middleware::NewLoggingChannelRequest(
      logger, std::make_shared<metrics::GitMetrics>())(NewShellRequestHandler(logger));

  const auto perms = permsOf("dev01");
  const auto record = ServeAndWait(*handler, ch, req, perms);

  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->ExitCode, 1) << "the middleware hands the record on";
  const std::string greeting =
      "Hi dev01! You've successfully authenticated, but Taskoro does not provide shell access.";
  // The greeting ends with "\r\n" on stderr, followed by the exit status and the close. Nothing is
  // written to stdout.
  EXPECT_EQ(ch->journal->Events(),
            (std::vector<std::string>{"reply:ok", "stderr:" + greeting + "\r\n",
                                      "request:exit-status", "close"}));
  EXPECT_EQ(ch->Requests()[0].payload, kExitStatus1);
  EXPECT_EQ(ch->Data(), "");

  // The middleware writes exactly one entry per request. Its exit message is the greeting without
  // the line ending.
  const auto entries = logger->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msg, "ChannelRequest");
  EXPECT_EQ(entries[0].Text("type"), "shell");
  EXPECT_EQ(entries[0].Text("cmd"), "");
  EXPECT_EQ(std::get<std::uint64_t>(*entries[0].Value("exit_code")), 1u);
  EXPECT_EQ(entries[0].Text("exit_message"), greeting);
  EXPECT_EQ(entries[0].Text("error"), "");
}

// The handler greets on whatever channel it is given, wrapped by the request log or not.
TEST(ShellRequestHandler, ReplyWhenWantedThenGreeting) {
  const struct {
    std::string userID;
    bool wantReply;
    bool wrapped;
    std::string greeting;
  } cases[] = {
      {"", true, true,
       "Hi ! You've successfully authenticated, but Taskoro does not provide shell access."},
      {"dev01", false, true,
       "Hi dev01! You've successfully authenticated, but Taskoro does not provide shell access."},
      {"dev01", true, false,
       "Hi dev01! You've successfully authenticated, but Taskoro does not provide shell access."},
  };
  for (const auto& c : cases) {
    // Labels each case by user ID and flags, since the loop has no parameter names.
    SCOPED_TRACE(c.userID + (c.wantReply ? " reply" : "") + (c.wrapped ? " wrapped" : ""));
    auto raw = std::make_shared<FakeSshChannel>();
    auto lch = support::NewLoggingChannel(raw);
    auto req = std::make_shared<FakeSshRequest>("shell", c.wantReply);
    req->journal = raw->journal;
    const auto perms = permsOf(c.userID);

    const auto record =
        ServeAndWait(*NewShellRequestHandler(std::make_shared<RecordingLogger>()),
                     c.wrapped ? std::shared_ptr<transport::SshChannel>(lch) : raw, req, perms);

    ASSERT_TRUE(record.has_value());
    std::vector<std::string> events;
    if (c.wantReply) events.push_back("reply:ok");
    // Apart from the optional reply, the stream is the same for every case, wrapped or not.
    events.insert(events.end(), {"stderr:" + c.greeting + "\r\n", "request:exit-status", "close"});
    EXPECT_EQ(raw->journal->Events(), events);
    EXPECT_EQ(record->ExitCode, 1);
    EXPECT_EQ(record->ExitMessage, c.greeting);
    EXPECT_EQ(record->Error(), "");
  }
}

TEST(ShellRequestHandler, RecordsFailuresWithTheReplyWinning) {
  const struct {
    bool exitStatusFails;
    bool replyFails;
    std::string error;
  } cases[] = {
      {true, false, "Failed SendRequest (exit-status): channel gone"},
      {false, true, "reply lost"},
      {true, true, "reply lost"},
  };
  // When both steps fail, the record keeps the reply's error. The exit-status error is wrapped
  // with the name of the failed request.
  for (const auto& c : cases) {
    auto raw = std::make_shared<FakeSshChannel>();
    if (c.exitStatusFails) raw->sendRequestError = util::Error("channel gone");
    auto lch = support::NewLoggingChannel(raw);
    auto req = std::make_shared<FakeSshRequest>("shell", true);
    if (c.replyFails) req->replyError = util::Error("reply lost");

    const auto perms = permsOf("dev01");

    const auto record =
        ServeAndWait(*NewShellRequestHandler(std::make_shared<RecordingLogger>()), lch, req, perms);

    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Error(), c.error);
    // The channel is closed exactly once, even when sending the exit status fails.
    EXPECT_EQ(raw->Closes(), 1);
  }
}

}  // namespace
}  // namespace taskoro::sshd::handler::channel
