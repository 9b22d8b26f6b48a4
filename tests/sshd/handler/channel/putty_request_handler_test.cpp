/*
 * Drives the handler for a "pty-req" channel request through ServeAndWait, on a raw fake channel
 * or on one wrapped by the logging channel. The request shares the channel's journal, so replies
 * and channel traffic appear as one ordered list of events. Each case checks that the request is
 * refused with a failure reply only when a reply is wanted, that Reply is called once in every
 * case, that a reply error ends up in the record, and that the handler sends no channel request
 * such as an exit status.
 */
#include "sshd/handler/channel/putty_request_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(PuttyRequestHandler, RefusesAndLeavesTheChannelOpen) {
  const struct {
    bool wrapped;
    bool wantReply;
    bool replyFails;
    std::vector<std::string> events;
    std::string error;
  } cases[] = {
      {true, true, false, {"reply:fail"}, ""},
      {true, false, false, {}, ""},
      {true, true, true, {}, "reply lost"},
      {false, true, false, {"reply:fail"}, ""},
  };
  for (const auto& c : cases) {
    auto raw = std::make_shared<FakeSshChannel>();
    auto lch = support::NewLoggingChannel(raw);
    // The second argument is want-reply. With false, Reply is still called once but leaves no
    // event in the journal.
    auto req = std::make_shared<FakeSshRequest>("pty-req", c.wantReply);
    req->journal = raw->journal;
    // A failing reply leaves no event in the journal, and its message becomes the record's error,
    // while the exit code stays 0.
    if (c.replyFails) req->replyError = util::Error("reply lost");

    const auto record =
        ServeAndWait(*NewPuttyRequestHandler(std::make_shared<RecordingLogger>()),
                     c.wrapped ? std::shared_ptr<transport::SshChannel>(lch) : raw, req, {});

    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(raw->journal->Events(), c.events);
    EXPECT_EQ(req->ReplyCalls(), 1);
    EXPECT_EQ(record->Error(), c.error);
    EXPECT_EQ(record->ExitCode, 0);
    EXPECT_TRUE(raw->Requests().empty());
  }
}

}  // namespace
}  // namespace taskoro::sshd::handler::channel
