// The semaphore's hand-overs and deadlines, over a scheduler whose timers the test fires.
#include "sshd/handler/channel/fifo_semaphore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/fakes/fake_scheduler.hpp"
#include "tests/support/process_figures.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

using namespace std::chrono_literals;
using testing::FakeScheduler;
using testing::WaitUntil;
using Clock = FifoSemaphore::Clock;

// What the callbacks of one test saw, in the order they came.
struct Grants {
  // Which waiter was answered, whether it got a slot, and whether its callback ran on a scheduler
  // worker.
  struct Grant {
    int waiter;
    bool acquired;
    bool onWorker;
  };
  // Callbacks can run on worker threads while the test reads, so seen is read and written only
  // under mu.
  std::mutex mu;
  std::vector<Grant> seen;

  // Returns a copy taken under the lock, so callers can walk it without holding mu.
  std::vector<Grant> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::vector<int> Order() {
    std::vector<int> order;
    for (const auto& g : Seen()) order.push_back(g.waiter);
    return order;
  }
};

class FifoSemaphoreTest : public ::testing::Test {
 protected:
  // The grants still running use the fixture.
  ~FifoSemaphoreTest() override {
    // Waiting until the scheduler is idle lets every queued grant finish before members such as
    // grants are destroyed.
    EXPECT_TRUE(WaitUntil([&] { return scheduler->Idle(); }));
  }

  // Asks for a slot as `waiter`; `then` runs after the grant is recorded.
  void Acquire(
      int waiter, std::optional<Clock::time_point> deadline, std::function<void()> then = [] {}) {
    // The grant is recorded before then runs. When then releases, the next grant can only be
    // recorded after this one, so Order follows grant order.
    sem.Acquire(deadline, [this, waiter, then](bool acquired) {
      {
        std::lock_guard lock(grants.mu);
        grants.seen.push_back({waiter, acquired, scheduler->OnWorker()});
      }
      then();
    });
  }

  std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>();
  // One slot, so every Acquire after the first has to wait.
  FifoSemaphore sem{1, scheduler};
  Grants grants;
};

// Even a deadline that has already passed does not stop a free slot being granted synchronously,
// and no timer is set for it.
TEST_F(FifoSemaphoreTest, AFreeSlotIsGrantedAtOnceOnTheCallersThreadWhateverTheDeadline) {
  const struct {
    const char* name;
    std::optional<Clock::time_point> deadline;
  } cases[] = {
      {"NoDeadline", std::nullopt},
      {"PassedDeadline", Clock::now() - 1s},
      {"LaterDeadline", Clock::now() + 1h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FifoSemaphore one(1, scheduler);
    bool granted = false;
    std::thread::id on;

    one.Acquire(c.deadline, [&](bool acquired) {
      granted = acquired;
      on = std::this_thread::get_id();
    });

    EXPECT_TRUE(granted) << "before Acquire returned";
    EXPECT_EQ(on, std::this_thread::get_id());
    EXPECT_EQ(one.Len(), 1);
    EXPECT_EQ(one.Waiting(), 0u);
    EXPECT_TRUE(scheduler->Timers().empty()) << "no deadline is watched for a free slot";
  }
}

TEST_F(FifoSemaphoreTest, ReleasedSlotsGoToTheWaitersInArrivalOrderOnAWorker) {
  Acquire(0, std::nullopt);
  // Waiters 2 and 4 have deadlines, giving two timers. Each of waiters 1 to 4 releases once
  // granted, so the single Release below passes the slot down the whole queue.
  for (int i = 1; i <= 4; ++i)
    Acquire(i, i % 2 == 0 ? std::optional(Clock::now() + 1h) : std::nullopt,
            [this] { sem.Release(); });
  EXPECT_EQ(sem.Waiting(), 4u);
  EXPECT_EQ(scheduler->Timers().size(), 2u);

  sem.Release();

  ASSERT_TRUE(WaitUntil([&] { return grants.Seen().size() == 5; }));
  EXPECT_EQ(grants.Order(), (std::vector<int>{0, 1, 2, 3, 4}));
  for (const auto& g : grants.Seen()) {
    EXPECT_TRUE(g.acquired) << g.waiter;
    // Waiter 0 took the free slot on the test thread; every handed-over grant runs on a worker.
    EXPECT_EQ(g.onWorker, g.waiter != 0) << g.waiter;
  }
  EXPECT_TRUE(scheduler->Timers().empty()) << "a waiter's deadline goes with its grant";
  EXPECT_TRUE(WaitUntil([&] { return scheduler->Idle(); }));
  // The last waiter released too, so no slot is held at the end.
  EXPECT_EQ(sem.Len(), 0);
  EXPECT_EQ(sem.Waiting(), 0u);
}

TEST_F(FifoSemaphoreTest, AWaiterWhoseDeadlineComesLeavesTheLineWithoutASlot) {
  Acquire(0, std::nullopt);
  const auto deadline = Clock::now() + 5s;
  // Only waiter 1 has a deadline, so firing the one timer answers it with false on a worker.
  // Waiter 0 still holds the slot and waiter 2 still waits.
  Acquire(1, deadline);
  Acquire(2, std::nullopt);
  EXPECT_EQ(scheduler->Timers(), std::vector<Clock::time_point>{deadline});

  EXPECT_EQ(scheduler->FireTimers(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return grants.Seen().size() == 2; }));
  EXPECT_FALSE(grants.Seen()[1].acquired);
  EXPECT_TRUE(grants.Seen()[1].onWorker);
  EXPECT_EQ(sem.Waiting(), 1u);
  EXPECT_EQ(sem.Len(), 1);

  // The slot passes over the one that gave up.
  sem.Release();
  ASSERT_TRUE(WaitUntil([&] { return grants.Seen().size() == 3; }));
  EXPECT_EQ(grants.Order(), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(grants.Seen()[2].acquired);
  EXPECT_EQ(sem.Len(), 1);
}

TEST_F(FifoSemaphoreTest, WithoutAWorkerTheReleasingThreadHandsTheSlotOver) {
  Acquire(0, std::nullopt);
  Acquire(1, std::nullopt);
  // From here on the scheduler accepts no jobs.
  scheduler->RefuseJobs();

  // With no worker to take the hand-over, Release grants waiter 1 itself, on this thread, before
  // it returns.
  sem.Release();

  ASSERT_EQ(grants.Seen().size(), 2u) << "before Release returned";
  EXPECT_TRUE(grants.Seen()[1].acquired);
  EXPECT_FALSE(grants.Seen()[1].onWorker);
  EXPECT_EQ(sem.Len(), 1);
}

TEST_F(FifoSemaphoreTest, ADeadlineThatComesAfterTheSemaphoreHasGoneDoesNothing) {
  {
    FifoSemaphore gone(1, scheduler);
    gone.Acquire(std::nullopt, [](bool) {});
    // The semaphore is destroyed while this waiter and its timer remain; firing the timer
    // afterwards must not call the callback.
    gone.Acquire(Clock::now() + 1s, [&](bool) { ADD_FAILURE() << "a gone semaphore answered"; });
  }
  EXPECT_EQ(scheduler->FireTimers(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return scheduler->Idle(); }));
}

// Waiting is a callback in a queue: however many wait, no thread is taken for them.
TEST_F(FifoSemaphoreTest, TwoHundredWaitersHoldNoThread) {
  constexpr int kWaiters = 200;
  Acquire(0, std::nullopt);
  // Thread count before the waiters queue, to compare against once they wait and once they are
  // served.
  const auto threads = testing::Threads();

  for (int i = 1; i <= kWaiters; ++i) {
    // The even-numbered waiters have deadlines, so 100 timers are pending; every waiter releases
    // once granted, chaining the slot through all 201.
    Acquire(i, i % 2 == 0 ? std::optional(Clock::now() + 1h) : std::nullopt,
            [this] { sem.Release(); });
  }

  EXPECT_EQ(sem.Waiting(), static_cast<std::size_t>(kWaiters));
  EXPECT_EQ(testing::Threads(), threads);
  sem.Release();
  ASSERT_TRUE(WaitUntil([&] { return grants.Seen().size() == kWaiters + 1; }));
  std::vector<int> arrival(kWaiters + 1);
  for (int i = 0; i <= kWaiters; ++i) arrival[i] = i;
  // All 201 grants came in arrival order, 0 to 200.
  EXPECT_EQ(grants.Order(), arrival);
  EXPECT_EQ(testing::Threads(), threads);
}

}  // namespace
}  // namespace taskoro::sshd::handler::channel
