// The limiter's admission of commands by repository and command, over a scheduler whose timers
// the test fires.
#include "sshd/handler/channel/access_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fakes/fake_scheduler.hpp"
#include "tests/support/metric_values.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

using namespace std::chrono_literals;
using testing::FakeScheduler;
using testing::RecordingLogger;
using testing::WaitUntil;

// The answer to one Enter.
struct Admission {
  // mu guards every field, since the answer may be written on a scheduler worker while the test
  // thread reads it.
  std::mutex mu;
  bool answered = false;
  std::optional<AccessLimiter::Slot> slot;  // nullopt: timed out
  // Whether the answer came from a scheduler worker instead of inline from within Enter.
  bool onWorker = false;

  bool Answered() {
    std::lock_guard lock(mu);
    return answered;
  }
  bool Admitted() {
    std::lock_guard lock(mu);
    // answered is checked too, because slot is also empty before any answer arrives.
    return answered && slot.has_value();
  }
  bool TimedOut() {
    std::lock_guard lock(mu);
    return answered && !slot.has_value();
  }
  // Ends the admitted command: its slot goes back.
  void Leave() {
    std::lock_guard lock(mu);
    slot.reset();
  }
};

// The capacities go to upload and receive in that order; repo defaults to the name Enter uses by
// default, so plain calls match this entry.
model::Limiter entry(std::int64_t upload, std::int64_t receive, std::string repo = "repo") {
  return {"SPACE", "PROJ", std::move(repo), upload, receive};
}

class AccessLimiterTest : public ::testing::Test {
 protected:
  // The answers still to come use the fixture's metrics.
  ~AccessLimiterTest() override {
    EXPECT_TRUE(WaitUntil([&] { return scheduler->Idle(); }));
  }

  // Builds an enabled limiter and replaces the previous one, so a loop can call it once per case.
  // The tests read blockDeadLine as seconds, with a negative value meaning no deadline.
  void Make(std::vector<model::Limiter> limiters, std::int64_t blockDeadLine) {
    auto cfg = std::make_shared<model::ConnLimiterConfig>();
    cfg->Enabled = true;
    cfg->Limiters = std::move(limiters);
    cfg->BlockDeadLine = blockDeadLine;
    limiter = NewAccessLimiter(logger, cfg, limiterMetrics, scheduler);
  }

  // Returns at once; the admission may already be answered when a slot was free, or be answered
  // later from a worker. The session and space keys are fixed.
  std::shared_ptr<Admission> Enter(const std::string& cmd, const std::string& repo = "repo",
                                   const std::string& projectKey = "PROJ") {
    auto admission = std::make_shared<Admission>();
    limiter->Enter("sess", "SPACE", projectKey, repo, cmd,
                   [admission, scheduler = scheduler](std::optional<AccessLimiter::Slot> slot) {
                     std::lock_guard lock(admission->mu);
                     admission->answered = true;
                     admission->slot = std::move(slot);
                     admission->onWorker = scheduler->OnWorker();
                   });
    return admission;
  }

  // Counts the log lines the limiter writes, one for each command that goes through a semaphore.
  std::size_t LimiterLines() const {
    std::size_t n = 0;
    for (const auto& msg : logger->Messages()) n += msg == "access_limiter";
    return n;
  }
  // Gives -1 for a missing metric, so it cannot be taken for a zero reading.
  double Metric(const std::string& name) const {
    return testing::MetricValue(*registry, name).value_or(-1);
  }

  // Timers fire only when the test calls FireTimers, which makes deadlines deterministic.
  std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  metrics::RegistryPtr registry = std::make_shared<metrics::Registry>();
  std::shared_ptr<metrics::LimiterMetrics> limiterMetrics =
      std::make_shared<metrics::LimiterMetrics>(registry);
  std::shared_ptr<AccessLimiter> limiter;
};

// Upload capacity is 2 and -1 sets no deadline. The first two are admitted inline; the third waits
// with the waiting gauge at 1 and no timer, and gets the slot on a worker once one holder leaves.
TEST_F(AccessLimiterTest, ThirdFetchWaitsForOneOfTwoSlots) {
  Make({entry(2, 1)}, -1);
  auto first = Enter("git-upload-pack");
  auto second = Enter("git-upload-pack");
  ASSERT_TRUE(first->Admitted() && second->Admitted()) << "free slots are taken at once";
  EXPECT_FALSE(first->onWorker);
  EXPECT_EQ(Metric("taskoro_sshd_limiter_waiting"), 0);

  auto third = Enter("git-upload-pack");
  EXPECT_FALSE(third->Answered());
  // Every limited Enter logs a line, the admitted ones included, so three commands give three
  // lines.
  EXPECT_EQ(LimiterLines(), 3u);
  const auto line = logger->Entries().back();
  EXPECT_EQ(line.Keys(), (std::vector<std::string>{"session_id", "space_key", "project_key",
                                                   "repo_name", "cmd", "cap", "len", "block"}));
  EXPECT_EQ(line.Text("cmd"), "git-upload-pack");
  EXPECT_EQ(std::get<std::int64_t>(*line.Value("cap")), 2);
  EXPECT_EQ(std::get<std::int64_t>(*line.Value("len")), 2);
  EXPECT_TRUE(std::get<bool>(*line.Value("block")));
  EXPECT_EQ(Metric("taskoro_sshd_limiter_waiting"), 1);
  EXPECT_TRUE(scheduler->Timers().empty()) << "no deadline";

  second->Leave();
  ASSERT_TRUE(WaitUntil([&] { return third->Admitted(); }));
  EXPECT_TRUE(third->onWorker);
  EXPECT_EQ(Metric("taskoro_sshd_limiter_waiting"), 0);
  EXPECT_EQ(Metric("taskoro_sshd_limiter_timeouts_total"), 0);
}

// A capacity of 0 or -1 acts as one slot for both commands. A deadline of 0, unlike -1, still
// schedules exactly one timer, and firing it times out the second command.
TEST_F(AccessLimiterTest, CapacityOfZeroOrLessMeansOneSlot) {
  for (const std::int64_t configured : {0, -1}) {
    for (const std::string cmd : {"git-upload-pack", "git-receive-pack"}) {
      SCOPED_TRACE(std::to_string(configured) + " " + cmd);
      Make({entry(configured, configured)}, 0);
      auto held = Enter(cmd);
      ASSERT_TRUE(held->Admitted());

      auto next = Enter(cmd);
      EXPECT_FALSE(next->Answered());
      EXPECT_EQ(scheduler->FireTimers(), 1u);
      EXPECT_TRUE(WaitUntil([&] { return next->TimedOut(); }));
    }
  }
}

// With one slot of each kind taken, the next command is admitted at once wherever another
// semaphore, or none, is its own.
TEST_F(AccessLimiterTest, CommandsOutsideTheTakenSemaphoreAreAdmittedAtOnce) {
  const struct {
    const char* name;
    std::vector<model::Limiter> limiters;
    std::string cmd;
    std::string repo;
    std::string projectKey;
    bool limited;  // whether it goes through a semaphore, with a log line
  } cases[] = {
      {"ReceiveBesideUpload", {entry(1, 1)}, "git-receive-pack", "repo", "PROJ", true},
      {"LaterEntryForTheSameRepositoryWins",
       {entry(1, 1), entry(2, 1)},
       "git-upload-pack",
       "repo",
       "PROJ",
       true},
      {"NoEntries", {}, "git-upload-pack", "repo", "PROJ", false},
      {"OtherRepository", {entry(1, 1)}, "git-upload-pack", "other", "PROJ", false},
      {"KeysAreCaseSensitive", {entry(1, 1)}, "git-upload-pack", "repo", "proj", false},
      {"OtherCommandWord", {entry(1, 1)}, "git-upload-archive", "repo", "PROJ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.limiters, 0);
    auto held = Enter("git-upload-pack");
    ASSERT_TRUE(held->Admitted());
    const auto linesBefore = LimiterLines();

    auto next = Enter(c.cmd, c.repo, c.projectKey);

    ASSERT_TRUE(next->Admitted());
    EXPECT_FALSE(next->onWorker);
    EXPECT_EQ(LimiterLines(), linesBefore + (c.limited ? 1 : 0));
    EXPECT_EQ(*next->slot != nullptr, c.limited) << "an unlimited command holds no slot";
  }
}

// A deadline of 1 places the timer one second after Enter, bracketed by clock readings taken
// before and after the call. Firing it answers on a worker with no slot, counts a timeout and
// empties the waiting gauge.
TEST_F(AccessLimiterTest, DeadlinePassesWithoutASlot) {
  Make({entry(1, 1)}, 1);
  auto held = Enter("git-receive-pack");
  const auto before = FifoSemaphore::Clock::now();
  auto late = Enter("git-receive-pack");
  const auto after = FifoSemaphore::Clock::now();
  const auto timers = scheduler->Timers();
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_GE(timers[0], before + 1s);
  EXPECT_LE(timers[0], after + 1s);
  EXPECT_EQ(Metric("taskoro_sshd_limiter_waiting"), 1);

  scheduler->FireTimers();

  ASSERT_TRUE(WaitUntil([&] { return late->TimedOut(); }));
  EXPECT_TRUE(late->onWorker);
  EXPECT_EQ(Metric("taskoro_sshd_limiter_timeouts_total"), 1);
  EXPECT_EQ(Metric("taskoro_sshd_limiter_waiting"), 0);
  EXPECT_TRUE(std::get<bool>(*logger->Entries().back().Value("block")));
  // The slot, once back, is free for the next: the one that gave up is out of the line.
  held->Leave();
  EXPECT_TRUE(Enter("git-receive-pack")->Admitted());
}

// Neither value schedules a timer, so only Leave can answer the waiter.
TEST_F(AccessLimiterTest, NegativeOrUncountableDeadlineWaitsForTheSlot) {
  // The largest deadline overflowed the clock into the past and timed out at once.
  for (const std::int64_t blockDeadLine : {std::int64_t{-1}, INT64_MAX}) {
    SCOPED_TRACE(blockDeadLine);
    Make({entry(1, 1)}, blockDeadLine);
    auto held = Enter("git-upload-pack");
    auto waiter = Enter("git-upload-pack");
    EXPECT_TRUE(scheduler->Timers().empty());
    EXPECT_FALSE(waiter->Answered());

    held->Leave();
    EXPECT_TRUE(WaitUntil([&] { return waiter->Admitted(); }));
  }
}

// A slot keeps its semaphore: it can be given back, and hands it on, after the limiter is gone.
TEST_F(AccessLimiterTest, SlotsOutliveTheLimiter) {
  Make({entry(1, 1)}, -1);
  auto held = Enter("git-upload-pack");
  auto waiter = Enter("git-upload-pack");
  // The fixture drops its reference while one command holds the slot and another waits.
  limiter.reset();

  held->Leave();

  EXPECT_TRUE(WaitUntil([&] { return waiter->Admitted(); }));
}

}  // namespace
}  // namespace taskoro::sshd::handler::channel
