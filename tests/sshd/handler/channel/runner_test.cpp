/*
 * Tests startProcess, which runs a command for an exec request. It acknowledges the request once
 * the process is running, connects the client's input and the process's stdout and stderr to the
 * channel, tracks the process group in ProcessGroups, and reports the exit status through a
 * callback. The fixture shares one journal between the fake channel and the request, so replies
 * and data appear in their real order. Its start helper hands the callback's status over through a
 * promise, and wait gives up after ten seconds. The tests cover stream routing and byte counting,
 * group signalling, reply order, start failures, exit codes, reaping, cleanup of leftover group
 * members, and channel write errors.
 */
#include "sshd/handler/channel/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "sshd/support/logging_channel.hpp"
#include "tests/support/fakes/fake_ssh_channel.hpp"
#include "tests/support/fakes/fake_ssh_request.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

using testing::FakeSshChannel;
using testing::FakeSshRequest;

class StartProcessTest : public ::testing::Test {
 protected:
  // With a shared journal, the reply and the channel writes land in one ordered event list.
  StartProcessTest() { req->journal = fake->journal; }

  ProcessSpec shell(const std::string& script) const {
    // Each process runs in the test's temporary directory, with the filtered environment.
    return {"sh", {"sh", "-c", script}, dir.Path().string(), processEnviron(), true};
  }
  // Starts `cmd` and waits for its end; a failed start returns its error.
  util::Result<int> run(const ProcessSpec& cmd) {
    // A failed start returns at once, because the callback never runs on that path.
    auto ended = start(cmd);
    if (!ended) return std::unexpected(ended.error());
    return wait(*ended);
  }
  util::Result<std::future<util::Result<int>>> start(const ProcessSpec& cmd) {
    // The promise is shared with the callback, which may run on another thread after this function
    // has returned.
    auto ended = std::make_shared<std::promise<util::Result<int>>>();
    auto future = ended->get_future();
    auto started =
        startProcess(lch, *req, cmd, groups, pid, [this, ended](util::Result<int> status) {
          // Records whether the status arrived on a thread other than the test thread. The stream
          // test checks this.
          endedElsewhere = std::this_thread::get_id() != testThread;
          ended->set_value(std::move(status));
        });
    if (!started) return std::unexpected(started.error());
    return future;
  }
  static util::Result<int> wait(std::future<util::Result<int>>& ended) {
    // Turns a process that never ends into a test failure instead of a hang.
    if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return util::Fail("the process did not end in time");
    }
    return ended.get();
  }

  testing::TempDir dir;
  ProcessGroups groups;
  std::shared_ptr<FakeSshChannel> fake = std::make_shared<FakeSshChannel>();
  std::shared_ptr<support::LoggingChannel> lch = support::NewLoggingChannel(fake);
  std::shared_ptr<FakeSshRequest> req = std::make_shared<FakeSshRequest>("exec", true);
  // startProcess writes the child's PID here. It stays 0 when the start fails.
  pid_t pid = 0;
  const std::thread::id testThread = std::this_thread::get_id();
  // Atomic because the callback writes it from another thread.
  std::atomic<bool> endedElsewhere{false};
};

TEST_F(StartProcessTest, JoinsTheStreamsAndCountsOnlyStandardOutput) {
  // The input is closed after this data so that cat reaches the end of its input and the script
  // can go on.
  fake->Feed("client bytes");
  fake->EndInput();

  auto status = run(shell("cat; printf err >&2; printf ' in %s' \"$PWD\""));

  ASSERT_TRUE(status.has_value()) << status.error().what();
  EXPECT_EQ(*status, 0);
  const std::string wantData = "client bytes in " + dir.Path().string();
  EXPECT_EQ(fake->Data(), wantData);
  EXPECT_EQ(fake->Stderr(), "err");
  // Only stdout is counted: "err" went to stderr and is not in Size.
  EXPECT_EQ(lch->Size, static_cast<std::int64_t>(wantData.size()));
  EXPECT_GT(pid, 0);
  EXPECT_EQ(fake->CloseWrites(), 0) << "the handler ends the channel, not the runner";
  EXPECT_TRUE(endedElsewhere) << "the end comes from the channel's side, not the caller's";
}

TEST_F(StartProcessTest, RunningGroupIsInTheSetUntilItsLeaderIsReaped) {
  // Signal 0 only probes and returns the number of groups it reached: 0 before any process starts.
  EXPECT_EQ(groups.Signal(0), 0u);
  fake->EndInput();
  // sleep runs in the background inside the shell's group. The echo signals that both processes
  // exist before the test signals them.
  auto running = start(shell("sleep 300 & echo started; wait"));
  ASSERT_TRUE(running.has_value()) << running.error().what();
  ASSERT_TRUE(testing::WaitUntil([&] { return fake->Data() == "started\n"; })) << fake->Data();
  EXPECT_EQ(groups.Signal(0), 1u);

  // The member goes, the leader is spared and ends by itself.
  EXPECT_EQ(groups.SignalMembers(SIGTERM), 1u);
  const auto status = wait(*running);
  ASSERT_TRUE(status.has_value()) << status.error().what();
  EXPECT_EQ(*status, 0);
  // The deadline is already past, so this only passes if the group left the set when its leader
  // was reaped.
  EXPECT_TRUE(groups.WaitUntilEmpty(std::chrono::steady_clock::now()));
  EXPECT_EQ(groups.Signal(0), 0u);
}

TEST_F(StartProcessTest, RepliesOnceTheProcessRunsBeforeAnyOutput) {
  auto status = run(shell("echo hi"));

  ASSERT_TRUE(status.has_value());
  const auto events = fake->journal->Events();
  ASSERT_GE(events.size(), 2u);
  // The first event is the reply, which comes before the process's first output.
  EXPECT_EQ(events[0], "reply:ok");
  EXPECT_EQ(events[1], "data:hi\n");
  ASSERT_EQ(req->Replies().size(), 1u);
  EXPECT_TRUE(req->Replies()[0].payload.empty());
}

TEST_F(StartProcessTest, StartFailureIsNeitherRepliedNorRecordedNorEnded) {
  struct {
    const char* name;
    ProcessSpec cmd;
  } cases[] = {
      {"MissingProgram", {"no-such-program-for-taskoro", {"x"}, dir.Path(), {}, true}},
      {"MissingDirectory", {"sh", {"sh", "-c", "true"}, dir.Path() / "missing.git", {}, true}},
  };
  for (const auto& c : cases) {
    bool ended = false;
    auto started = startProcess(lch, *req, c.cmd, groups, pid,
                                [&](const util::Result<int>&) { ended = true; });
    ASSERT_FALSE(started.has_value()) << c.name;
    // The error starts with the runner's "Failed cmd.Start: " prefix.
    EXPECT_TRUE(started.error().what().starts_with("Failed cmd.Start: ")) << started.error().what();
    EXPECT_EQ(req->ReplyCalls(), 0) << c.name;
    // A failed start leaves pid untouched, sends no reply, and never calls the callback.
    EXPECT_EQ(pid, 0) << c.name;
    EXPECT_FALSE(ended) << c.name;
  }
}

TEST_F(StartProcessTest, ReportsTheProcessExitStatus) {
  struct {
    std::string script;
    int want;
  } cases[] = {{"exit 0", 0},
               {"exit 1", 1},
               {"exit 128", 128},
               {"kill -TERM $$", 128 + SIGTERM},
               {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    auto status = run(shell(c.script));
    ASSERT_TRUE(status.has_value()) << c.script;
    EXPECT_EQ(*status, c.want) << c.script;
  }
}

TEST_F(StartProcessTest, LeavesNoZombie) {
  auto status = run(shell("exit 0"));
  ASSERT_TRUE(status.has_value());
  // With ECHILD, the runner has already reaped the child, so it is no longer a child of this
  // process.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST_F(StartProcessTest, TerminatesWhatTheProcessLeftInItsGroup) {
  const auto ready = dir.Path() / "ready";
  const auto terminated = dir.Path() / "terminated";
  // The background job reports SIGTERM in a file; its streams do not hold the copies open.
  const std::string script = "( trap 'echo > " + terminated.string() + "; exit' TERM; touch " +
                             ready.string() + "; sleep 1000 & wait ) </dev/null >/dev/null 2>&1 &" +
                             " while [ ! -e " + ready.string() + " ]; do sleep 0.01; done";

  auto status = run(shell(script));

  ASSERT_TRUE(status.has_value()) << status.error().what();
  // The file appears only if SIGTERM reached the job after its leader had ended.
  EXPECT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(terminated); }));
}

TEST_F(StartProcessTest, ChannelFailureFailsTheRun) {
  // Every write to the channel fails with this error.
  fake->writeError = util::Error("client gone");
  auto status = run(shell("echo out"));

  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().what(), "client gone");
  // The reply went out when the process started, before the write that failed.
  EXPECT_EQ(req->Replies().size(), 1u) << "the request was acknowledged at the start";
}

}  // namespace
}  // namespace taskoro::sshd::handler::channel
