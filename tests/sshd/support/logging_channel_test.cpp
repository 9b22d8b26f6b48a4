/*
 * Tests the wrapper made by NewLoggingChannel around a fake SSH channel. Size counts bytes the
 * channel accepted on its data stream, and Received counts bytes read from it. Stderr writes and
 * requests change neither count. Requests and close calls pass through to the fake in call order.
 * The Pump test shows the wrapper keeps itself alive until its asynchronous outcome arrives,
 * updating both counts before it runs the callback.
 */
#include "sshd/support/logging_channel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/fakes/fake_ssh_channel.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::sshd::support {
namespace {

using namespace std::chrono_literals;
using testing::FakeSshChannel;

// Views the string's bytes without a terminator.
std::span<const char> bytes(const std::string& s) { return {s.data(), s.size()}; }

TEST(LoggingChannel, StartsAtZero) {
  auto lch = NewLoggingChannel(std::make_shared<FakeSshChannel>());
  EXPECT_EQ(lch->Size, 0);
  EXPECT_EQ(lch->Received, 0);
}

TEST(LoggingChannel, WriteCountsWhatTheChannelTookEvenOnError) {
  auto raw = std::make_shared<FakeSshChannel>();
  auto lch = NewLoggingChannel(raw);

  auto full = lch->Write(bytes("hello"));
  EXPECT_EQ(full.n, 5u);
  EXPECT_FALSE(full.err);

  // The fake now takes only four bytes and reports an error; Size still adds those four, giving 5
  // + 4 = 9.
  raw->writeLimit = 4;
  raw->writeError = util::Error("window closed");
  auto partial = lch->Write(bytes("0123456789"));
  EXPECT_EQ(partial.n, 4u);
  ASSERT_TRUE(partial.err);
  EXPECT_EQ(partial.err->what(), "window closed");

  EXPECT_EQ(lch->Size, 9);
  EXPECT_EQ(raw->Data(), "hello0123");
}

TEST(LoggingChannel, ReadCountsAsReceivedAndStderrIsNotCounted) {
  auto raw = std::make_shared<FakeSshChannel>();
  auto lch = NewLoggingChannel(raw);
  raw->Feed("client data");
  raw->EndInput();

  char buf[64];
  auto read = lch->Read(buf);
  EXPECT_EQ(std::string(buf, read.n), "client data");
  // Once the input has ended, a read returns zero bytes and Received is unchanged.
  EXPECT_EQ(lch->Read(buf).n, 0u);

  EXPECT_EQ(lch->WriteStderr(bytes("warning\r\n")).n, 9u);
  EXPECT_EQ(raw->Stderr(), "warning\r\n");

  // Received is the 11 bytes of "client data"; the stderr write adds nothing to Size.
  EXPECT_EQ(lch->Received, 11);
  EXPECT_EQ(lch->Size, 0);
}

TEST(LoggingChannel, ForwardsRequestsAndCloses) {
  auto raw = std::make_shared<FakeSshChannel>();
  auto lch = NewLoggingChannel(raw);

  EXPECT_TRUE(lch->SendRequest("exit-status", false, std::string("\0\0\0\1", 4)).has_value());
  EXPECT_TRUE(lch->CloseWrite().has_value());
  lch->CloseAfterInput(250ms);
  EXPECT_TRUE(lch->Close().has_value());

  ASSERT_EQ(raw->Requests().size(), 1u);
  EXPECT_EQ(raw->Requests()[0].name, "exit-status");
  EXPECT_EQ(raw->Requests()[0].payload, std::string("\0\0\0\1", 4));
  // Each call reaches the channel once, in the order made.
  EXPECT_EQ(raw->journal->Events(), (std::vector<std::string>{"request:exit-status", "close-write",
                                                              "close-after-input", "close"}));
  EXPECT_EQ(raw->ClosesAfterInput(), std::vector<std::chrono::milliseconds>{250ms});

  raw->sendRequestError = util::Error("gone");
  raw->closeError = util::Error("gone");
  EXPECT_FALSE(lch->SendRequest("exit-status", false, "").has_value());
  EXPECT_FALSE(lch->Close().has_value());
  // Failed calls are returned as errors, and the request payload earlier added nothing to Size.
  EXPECT_EQ(lch->Size, 0);
}

// The pump's outcome comes later, on another thread: the wrapper stays alive for it even when
// nobody else holds it any more, and counts both ways before it hands the outcome on.
TEST(LoggingChannel, PumpCountsOnceTheOutcomeComesAndKeepsTheWrapperUntilThen) {
  auto raw = std::make_shared<FakeSshChannel>();
  auto lch = NewLoggingChannel(raw);
  raw->Feed("want");
  raw->EndInput();
  // Three pipes stand in for a child's stdin, stdout and stderr. The pump gets one end of each and
  // the test keeps the other.
  int in[2];
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  util::UniqueFd inRead(in[0]);
  util::UniqueFd outWrite(out[1]);
  util::UniqueFd errWrite(err[1]);

  struct Seen {
    std::mutex mu;
    std::optional<transport::IoResult> result;
    std::int64_t size = -1;
    std::int64_t received = -1;
  };
  auto seen = std::make_shared<Seen>();
  // A weak reference lets the test watch the wrapper's lifetime without keeping it alive.
  std::weak_ptr<LoggingChannel> weak = lch;
  lch->Pump({.Stdin = util::UniqueFd(in[1]),
             .Stdout = util::UniqueFd(out[0]),
             .Stderr = util::UniqueFd(err[0]),
             .Exited = {}},
            [seen, weak](transport::IoResult r) {
              // If the wrapper were already gone here, size and received would stay at -1 and the
              // checks below would fail.
              auto self = weak.lock();
              std::lock_guard lock(seen->mu);
              if (self) {
                seen->size = self->Size;
                seen->received = self->Received;
              }
              seen->result = std::move(r);
            });
  // Drops the test's only strong reference; only the pump keeps the wrapper now.
  lch.reset();
  ASSERT_FALSE(weak.expired()) << "the pump holds the wrapper";

  ASSERT_EQ(::write(outWrite.Get(), "PACK", 4), 4);
  // Closing both write ends gives the pump end of file on the child's outputs, so it can finish
  // and report.
  outWrite.Reset();
  errWrite.Reset();
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(seen->mu);
    return seen->result.has_value();
  }));

  std::lock_guard lock(seen->mu);
  // n is the 4 bytes of "PACK" sent to the channel, and in is the 4 bytes of "want" passed to the
  // child's stdin.
  EXPECT_EQ(seen->result->n, 4u);
  EXPECT_EQ(seen->result->in, 4u);
  EXPECT_EQ(seen->size, 4);
  EXPECT_EQ(seen->received, 4);
  EXPECT_EQ(raw->Data(), "PACK");
  char buf[8];
  EXPECT_EQ(::read(inRead.Get(), buf, sizeof buf), 4) << "the client's input reached the child";
  // After the outcome is delivered, the pump lets go and the wrapper is destroyed.
  EXPECT_TRUE(testing::WaitUntil([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace taskoro::sshd::support
