#pragma once
// A runtime::Scheduler whose timers the test fires by hand. As the engine does, it hands every
// job to another thread: Run's jobs and fired timers run, in order, on a worker of its own,
// never on the caller's thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "sshd/runtime/scheduler.hpp"

namespace taskoro::testing {

class FakeScheduler final : public sshd::runtime::Scheduler {
 public:
  using Id = sshd::runtime::EventLoop::Id;
  using Clock = sshd::runtime::Clock;

  FakeScheduler() = default;
  FakeScheduler(const FakeScheduler&) = delete;
  FakeScheduler& operator=(const FakeScheduler&) = delete;
  ~FakeScheduler() override = default;  // the worker stops and is joined first

  bool Run(Job job) override {
    std::lock_guard lock(mu_);
    if (refusing_) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_all();
    return true;
  }
  Id At(Clock::time_point when, Job job) override {
    std::lock_guard lock(mu_);
    const Id id = ++lastId_;
    timers_.emplace(id, Timer{when, std::move(job)});
    return id;
  }
  void Cancel(Id timer) override {
    std::lock_guard lock(mu_);
    timers_.erase(timer);
  }

  // --- driven by the test ---
  // From now on, Run refuses every job, as an engine that has stopped.
  void RefuseJobs() {
    std::lock_guard lock(mu_);
    refusing_ = true;
  }
  // The times of the timers set and neither fired nor cancelled, in the order they were set.
  std::vector<Clock::time_point> Timers() const {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> when;
    for (const auto& [id, timer] : timers_) when.push_back(timer.when);
    return when;
  }
  // Hands the jobs of the pending timers, in the order they were set, to the worker; returns
  // how many.
  std::size_t FireTimers() {
    std::lock_guard lock(mu_);
    const std::size_t fired = timers_.size();
    for (auto& [id, timer] : timers_) jobs_.push_back(std::move(timer.job));
    timers_.clear();
    cv_.notify_all();
    return fired;
  }
  // Whether every job handed over so far has run to its end.
  bool Idle() const {
    std::lock_guard lock(mu_);
    return jobs_.empty() && !running_;
  }
  // Whether the calling thread is the worker.
  bool OnWorker() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  struct Timer {
    Clock::time_point when;
    Job job;
  };

  void work(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [this] { return !jobs_.empty(); })) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
      lock.unlock();
      job();
      job = nullptr;  // what the job held goes on the worker too
      lock.lock();
      running_ = false;
    }
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_;
  std::map<Id, Timer> timers_;  // by id: the order they were set
  Id lastId_ = 0;
  bool refusing_ = false;
  bool running_ = false;
  std::jthread worker_{[this](const std::stop_token& stop) { work(stop); }};  // last: first to go
};

}  // namespace taskoro::testing
