#include "sshd/handler/channel/access_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sshd/handler/channel/fifo_semaphore.hpp"
#include "tests/support/metric_values.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

using testing::RecordingLogger;
using testing::WaitUntil;

// An operation that keeps its slot until the test opens the gate. Tests expect, rather than
// assert, what they wait for: returning early would leave a gate shut, and the end of the
// operation's future would wait for it for ever.
class Gate {
 public:
  std::function<util::Result<void>()> Op() {
    return [this] {
      ++entered;
      open_.wait();
      return util::Result<void>();
    };
  }
  void Open() { opener_.set_value(); }

  std::atomic<int> entered = 0;

 private:
  std::promise<void> opener_;
  std::shared_future<void> open_ = opener_.get_future().share();
};

class AccessLimiterTest : public ::testing::Test {
 protected:
  void Make(std::vector<model::Limiter> limiters, std::int64_t blockDeadLine) {
    auto cfg = std::make_shared<model::ConnLimiterConfig>();
    cfg->Enabled = true;
    cfg->Limiters = std::move(limiters);
    cfg->BlockDeadLine = blockDeadLine;
    limiter = NewAccessLimiter(logger, cfg, limiterMetrics);
  }

  // Do for SPACE/PROJ/`repo` in a thread of its own.
  std::future<std::optional<util::Result<void>>> Start(const std::string& cmd,
                                                       std::function<util::Result<void>()> exec,
                                                       const std::string& repo = "repo") {
    return std::async(std::launch::async, [this, cmd, exec, repo] {
      return limiter->Do("sess", "SPACE", "PROJ", repo, cmd, exec);
    });
  }

  std::optional<util::Result<void>> DoNow(const std::string& cmd, const std::string& spaceKey,
                                          const std::string& projectKey, const std::string& repo) {
    return limiter->Do("sess", spaceKey, projectKey, repo, cmd, [this] {
      ++ran;
      return util::Result<void>();
    });
  }

  std::size_t LimiterLines() const {
    std::size_t n = 0;
    for (const auto& msg : logger->Messages()) n += msg == "access_limiter";
    return n;
  }

  double Metric(const std::string& name) const {
    return testing::MetricValue(*registry, name).value_or(-1);
  }

  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  metrics::RegistryPtr registry = std::make_shared<metrics::Registry>();
  std::shared_ptr<metrics::LimiterMetrics> limiterMetrics =
      std::make_shared<metrics::LimiterMetrics>(registry);
  std::shared_ptr<AccessLimiter> limiter;
  std::atomic<int> ran = 0;
};

model::Limiter entry(std::int64_t upload, std::int64_t receive, std::string repo = "repo") {
  return {"SPACE", "PROJ", std::move(repo), upload, receive};
}

TEST_F(AccessLimiterTest, ThirdFetchWaitsForOneOfTwoSlots) {
  Make({entry(2, 1)}, -1);
  Gate holders;
  auto first = Start("git-upload-pack", holders.Op());
  auto second = Start("git-upload-pack", holders.Op());
  EXPECT_TRUE(WaitUntil([&] { return holders.entered == 2; }));

  Gate third;
  auto waiting = Start("git-upload-pack", third.Op());
  EXPECT_TRUE(WaitUntil([&] { return LimiterLines() == 3; }));
  EXPECT_EQ(third.entered, 0);

  const auto line = logger->Entries().back();
  EXPECT_EQ(line.Keys(), (std::vector<std::string>{"session_id", "space_key", "project_key",
                                                   "repo_name", "cmd", "cap", "len", "block"}));
  EXPECT_EQ(line.Text("cmd"), "git-upload-pack");
  EXPECT_EQ(std::get<std::int64_t>(*line.Value("cap")), 2);
  EXPECT_EQ(std::get<std::int64_t>(*line.Value("len")), 2);
  EXPECT_TRUE(std::get<bool>(*line.Value("block")));
  EXPECT_TRUE(WaitUntil([&] { return Metric("taskoro_sshd_limiter_waiting") == 1; }));

  holders.Open();
  third.Open();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_TRUE(waiting.get().has_value());
  EXPECT_EQ(third.entered, 1);
  EXPECT_EQ(Metric("taskoro_sshd_limiter_waiting"), 0);
  EXPECT_EQ(Metric("taskoro_sshd_limiter_timeouts_total"), 0);
}

TEST_F(AccessLimiterTest, CapacityOfZeroOrLessMeansOneSlot) {
  for (const std::int64_t configured : {0, -1}) {
    Make({entry(configured, configured)}, 0);
    for (const std::string cmd : {"git-upload-pack", "git-receive-pack"}) {
      Gate holder;
      auto held = Start(cmd, holder.Op());
      EXPECT_TRUE(WaitUntil([&] { return holder.entered == 1; }));
      ran = 0;
      EXPECT_FALSE(DoNow(cmd, "SPACE", "PROJ", "repo").has_value()) << configured << " " << cmd;
      EXPECT_EQ(ran, 0);
      holder.Open();
      ASSERT_TRUE(held.get().has_value());
    }
  }
}

TEST_F(AccessLimiterTest, UploadAndReceiveHaveSeparateSlots) {
  Make({entry(1, 1)}, 0);
  Gate holder;
  auto held = Start("git-upload-pack", holder.Op());
  EXPECT_TRUE(WaitUntil([&] { return holder.entered == 1; }));

  EXPECT_TRUE(DoNow("git-receive-pack", "SPACE", "PROJ", "repo").has_value());
  EXPECT_EQ(ran, 1);
  holder.Open();
  EXPECT_TRUE(held.get().has_value());
}

TEST_F(AccessLimiterTest, LaterEntryForTheSameRepositoryWins) {
  Make({entry(1, 1), entry(2, 1)}, 0);
  Gate holder;
  auto held = Start("git-upload-pack", holder.Op());
  EXPECT_TRUE(WaitUntil([&] { return holder.entered == 1; }));

  EXPECT_TRUE(DoNow("git-upload-pack", "SPACE", "PROJ", "repo").has_value());
  EXPECT_EQ(ran, 1);
  holder.Open();
  EXPECT_TRUE(held.get().has_value());
}

TEST_F(AccessLimiterTest, UnlimitedRequestsRunAtOnceWithoutALogLine) {
  struct {
    const char* name;
    std::vector<model::Limiter> limiters;
    std::string cmd, spaceKey, projectKey, repo;
  } cases[] = {
      {"NoEntries", {}, "git-upload-pack", "SPACE", "PROJ", "repo"},
      {"OtherRepository", {entry(1, 1)}, "git-upload-pack", "SPACE", "PROJ", "other"},
      {"KeysAreCaseSensitive",
       {{"SPACE", "proj", "repo", 1, 1}},
       "git-upload-pack",
       "SPACE",
       "PROJ",
       "repo"},
      {"OtherCommandWord", {entry(1, 1)}, "git-upload-archive", "SPACE", "PROJ", "repo"},
  };
  for (const auto& c : cases) {
    Make(c.limiters, 0);
    // Every slot of the listed repository is taken, so a limited request could not run.
    Gate holder;
    auto held = Start("git-upload-pack", holder.Op());
    EXPECT_TRUE(WaitUntil([&] { return holder.entered == 1; }));
    const auto linesBefore = LimiterLines();
    ran = 0;

    const auto result = DoNow(c.cmd, c.spaceKey, c.projectKey, c.repo);

    EXPECT_TRUE(result.has_value() && result->has_value()) << c.name;
    EXPECT_EQ(ran, 1) << c.name;
    EXPECT_EQ(LimiterLines(), linesBefore) << c.name;
    holder.Open();
    held.get();
  }
}

TEST_F(AccessLimiterTest, DeadlinePassesWithoutRunning) {
  Make({entry(1, 1)}, 1);
  Gate holder;
  auto held = Start("git-receive-pack", holder.Op());
  EXPECT_TRUE(WaitUntil([&] { return holder.entered == 1; }));

  EXPECT_FALSE(DoNow("git-receive-pack", "SPACE", "PROJ", "repo").has_value());
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(Metric("taskoro_sshd_limiter_timeouts_total"), 1);
  EXPECT_EQ(Metric("taskoro_sshd_limiter_waiting"), 0);
  EXPECT_TRUE(std::get<bool>(*logger->Entries().back().Value("block")));
  holder.Open();
  EXPECT_TRUE(held.get().has_value());
}

TEST_F(AccessLimiterTest, NegativeOrUncountableDeadlineWaitsForTheSlot) {
  // The largest deadline overflowed the clock into the past and timed out at once.
  for (const std::int64_t blockDeadLine : {std::int64_t{-1}, INT64_MAX}) {
    SCOPED_TRACE(blockDeadLine);
    Make({entry(1, 1)}, blockDeadLine);
    Gate holder;
    auto held = Start("git-upload-pack", holder.Op());
    EXPECT_TRUE(WaitUntil([&] { return holder.entered == 1; }));

    auto waiter =
        Start("git-upload-pack", [] { return util::Result<void>(util::Fail("git failed")); });
    EXPECT_TRUE(WaitUntil([&] {
      return Metric("taskoro_sshd_limiter_waiting") == 1 ||
             waiter.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    holder.Open();

    const auto result = waiter.get();
    ASSERT_TRUE(result.has_value()) << "it ran";
    ASSERT_FALSE(result->has_value()) << "and its error passed through";
    EXPECT_EQ(result->error().what(), "git failed");
    EXPECT_TRUE(held.get().has_value());
  }
}

TEST(FifoSemaphoreTest, SlotsGoToWaitersInArrivalOrder) {
  FifoSemaphore sem(1);
  ASSERT_TRUE(sem.Acquire(std::nullopt));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(sem.Acquire(std::nullopt));
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      sem.Release();
    });
    EXPECT_TRUE(WaitUntil([&] { return sem.Waiting() == static_cast<std::size_t>(i + 1); }));
  }
  sem.Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(FifoSemaphoreTest, WaiterThatGivesUpLeavesTheLine) {
  FifoSemaphore sem(1);
  ASSERT_TRUE(sem.Acquire(std::nullopt));
  std::atomic<bool> later = false;
  std::thread patient([&] {
    later = sem.Acquire(std::nullopt);
    sem.Release();
  });
  EXPECT_TRUE(WaitUntil([&] { return sem.Waiting() == 1; }));

  EXPECT_FALSE(sem.Acquire(FifoSemaphore::Clock::now() + std::chrono::milliseconds(10)));
  EXPECT_EQ(sem.Waiting(), 1u);
  sem.Release();
  patient.join();
  EXPECT_TRUE(later);
  EXPECT_EQ(sem.Len(), 0);
}

TEST(FifoSemaphoreTest, FreeSlotIsTakenEvenAtAPassedDeadline) {
  FifoSemaphore sem(1);
  EXPECT_TRUE(sem.Acquire(FifoSemaphore::Clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(sem.Acquire(FifoSemaphore::Clock::now() - std::chrono::seconds(1)));
  EXPECT_EQ(sem.Len(), 1);
}

}  // namespace
}  // namespace taskoro::sshd::handler::channel
