/*
 * Checks sendExitRequest against a fake channel. A non-empty message at code 0 goes to the data
 * stream; any other message goes to stderr, with "\r\n" added, so an empty message still writes a
 * bare "\r\n" there. One "exit-status" request follows, with no reply wanted and the code as four
 * big-endian bytes, and the channel is left open. Further tests show that a failed message write
 * is ignored, that a failed exit-status request comes back wrapped, and that a LoggingChannel
 * counts only data-stream bytes.
 */
#include "sshd/handler/channel/channel.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sshd/support/logging_channel.hpp"
#include "tests/support/fakes/fake_ssh_channel.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

using testing::FakeSshChannel;

// One table row per call. wantPayload is the code as four bytes, most significant first, so code
// 255 gives 00 00 00 ff and code 1 gives 00 00 00 01.
struct ExitCase {
  const char* name;
  std::uint8_t code;
  std::string msg;
  std::string wantData;
  std::string wantStderr;
  std::string wantPayload;
};

class SendExitRequestTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SendExitRequestTest, WritesTheLineThenTheExitStatus) {
  const auto& c = GetParam();
  FakeSshChannel ch;

  ASSERT_TRUE(sendExitRequest(ch, c.code, c.msg).has_value());

  EXPECT_EQ(ch.Data(), c.wantData);
  EXPECT_EQ(ch.Stderr(), c.wantStderr);
  ASSERT_EQ(ch.Requests().size(), 1u);
  EXPECT_EQ(ch.Requests()[0].name, "exit-status");
  EXPECT_FALSE(ch.Requests()[0].wantReply);
  EXPECT_EQ(ch.Requests()[0].payload, c.wantPayload);
  // The message line goes out before the exit status, and the channel stays open.
  EXPECT_EQ(ch.journal->Events().back(), "request:exit-status");
  EXPECT_EQ(ch.Closes(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendExitRequestTest,
    ::testing::Values(
        ExitCase{"SuccessWithoutMessage", 0, "", "", "\r\n", std::string("\0\0\0\0", 4)},
        ExitCase{"FailureWithMessage", 1, "ERROR: Repository not found.", "",
                 "ERROR: Repository not found.\r\n", std::string("\0\0\0\1", 4)},
        ExitCase{"SuccessWithMessage", 0, "done", "done\r\n", "", std::string("\0\0\0\0", 4)},
        ExitCase{"HighestCode", 255, "", "", "\r\n", std::string("\0\0\0\xff", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

// The stderr write fails, yet the call reports success and the exit-status request still goes out,
// so the client still gets its exit code when the message is lost.
TEST(SendExitRequest, IgnoresAFailedMessageWrite) {
  FakeSshChannel ch;
  ch.stderrError = util::Error("stream gone");

  EXPECT_TRUE(sendExitRequest(ch, 1, "no").has_value());
  EXPECT_EQ(ch.Requests().size(), 1u);
}

// A failed exit-status request is the one failure the caller sees, with its text behind the prefix
// "Failed SendRequest (exit-status): ".
TEST(SendExitRequest, WrapsAFailedExitStatus) {
  FakeSshChannel ch;
  ch.sendRequestError = util::Error("channel closed");

  auto sent = sendExitRequest(ch, 1, "no");

  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().what(), "Failed SendRequest (exit-status): channel closed");
}

// Size counts data-stream bytes only. "done" at code 0 adds "done\r\n", which is 6 bytes. "failed"
// at code 1 goes to stderr, so Size stays 6.
TEST(SendExitRequest, CountsAMessageOnTheDataStream) {
  auto raw = std::make_shared<FakeSshChannel>();
  support::LoggingChannel lch(raw);

  ASSERT_TRUE(sendExitRequest(lch, 0, "done").has_value());
  EXPECT_EQ(lch.Size, 6);

  ASSERT_TRUE(sendExitRequest(lch, 1, "failed").has_value());
  EXPECT_EQ(lch.Size, 6);
}

}  // namespace
}  // namespace taskoro::sshd::handler::channel
