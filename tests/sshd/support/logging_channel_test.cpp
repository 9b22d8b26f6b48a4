#include "sshd/support/logging_channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/fakes/fake_ssh_channel.hpp"

namespace taskoro::sshd::support {
namespace {

using testing::FakeSshChannel;

std::span<const char> bytes(const std::string& s) { return {s.data(), s.size()}; }

TEST(LoggingChannel, StartsEmpty) {
  auto lch = NewLoggingChannel(std::make_shared<FakeSshChannel>());
  EXPECT_TRUE(lch->CmdArgs.empty());
  EXPECT_EQ(lch->Size, 0);
  EXPECT_EQ(lch->Pid, 0);
  EXPECT_EQ(lch->CleanProcessLog, "");
  EXPECT_EQ(lch->ExitCode, 0);
  EXPECT_EQ(lch->ExitMessage, "");
  EXPECT_EQ(lch->Error(), "");

  lch->Err = util::Error::Wrap(util::Error("no such file"), "Failed cmd.Start");
  EXPECT_EQ(lch->Error(), "Failed cmd.Start: no such file");
}

TEST(LoggingChannel, WriteCountsWhatTheChannelTookEvenOnError) {
  auto raw = std::make_shared<FakeSshChannel>();
  auto lch = NewLoggingChannel(raw);

  auto full = lch->Write(bytes("hello"));
  EXPECT_EQ(full.n, 5u);
  EXPECT_FALSE(full.err);

  raw->writeLimit = 4;
  raw->writeError = util::Error("window closed");
  auto partial = lch->Write(bytes("0123456789"));
  EXPECT_EQ(partial.n, 4u);
  ASSERT_TRUE(partial.err);
  EXPECT_EQ(partial.err->what(), "window closed");

  EXPECT_EQ(lch->Size, 9);
  EXPECT_EQ(raw->Data(), "hello0123");
}

TEST(LoggingChannel, ReadAndStderrForwardWithoutCounting) {
  auto raw = std::make_shared<FakeSshChannel>();
  auto lch = NewLoggingChannel(raw);
  raw->Feed("client data");
  raw->EndInput();

  char buf[64];
  auto read = lch->Read(buf);
  EXPECT_EQ(std::string(buf, read.n), "client data");
  EXPECT_EQ(lch->Read(buf).n, 0u);

  EXPECT_EQ(lch->WriteStderr(bytes("warning\r\n")).n, 9u);
  EXPECT_EQ(raw->Stderr(), "warning\r\n");

  EXPECT_EQ(lch->Size, 0);
}

TEST(LoggingChannel, ForwardsRequestsAndCloses) {
  auto raw = std::make_shared<FakeSshChannel>();
  auto lch = NewLoggingChannel(raw);

  EXPECT_TRUE(lch->SendRequest("exit-status", false, std::string("\0\0\0\1", 4)).has_value());
  EXPECT_TRUE(lch->CloseWrite().has_value());
  EXPECT_TRUE(lch->Close().has_value());

  ASSERT_EQ(raw->Requests().size(), 1u);
  EXPECT_EQ(raw->Requests()[0].name, "exit-status");
  EXPECT_EQ(raw->Requests()[0].payload, std::string("\0\0\0\1", 4));
  EXPECT_EQ(raw->journal->Events(),
            (std::vector<std::string>{"request:exit-status", "close-write", "close"}));

  raw->sendRequestError = util::Error("gone");
  raw->closeError = util::Error("gone");
  EXPECT_FALSE(lch->SendRequest("exit-status", false, "").has_value());
  EXPECT_FALSE(lch->Close().has_value());
  EXPECT_EQ(lch->Size, 0);
}

}  // namespace
}  // namespace taskoro::sshd::support
