#include "sshd/runtime/worker_pool.hpp"

#include <signal.h>

#include <utility>

namespace taskoro::sshd::runtime {

bool WorkerPool::Submit(Job job) {
  std::list<Worker> ended;  // joined on return, outside the lock
  std::unique_lock lock(mu_);
  takeEndedLocked(ended);
  if (stopped_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || workers_.size() - ended_ >= limits_.MaxThreads) {
    cv_.notify_one();
    return true;
  }
  auto self = workers_.emplace(workers_.end());
  // The new thread looks up its own entry under the lock, after it is filled in.
  auto started = Thread::Start([this, self] { work(self); }, limits_.Stack, kWorkerThreadName);
  if (started) {
    self->thread = std::move(*started);
    return true;
  }
  workers_.erase(self);
  if (workers_.size() > ended_) return true;  // a running worker takes it later
  jobs_.pop_back();
  return false;
}

void WorkerPool::work(std::list<Worker>::iterator self) {
  // Workers write into children's pipes: a reader that went away must fail the write with
  // EPIPE, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopped_) break;
      ++idle_;
      const bool woken =
          cv_.wait_for(lock, limits_.IdleTime, [this] { return !jobs_.empty() || stopped_; });
      --idle_;
      if (!woken && idle_ >= limits_.KeepIdle) break;
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what it captured goes before the lock is taken again
    lock.lock();
  }
  self->ended = true;
  ++ended_;
}

void WorkerPool::takeEndedLocked(std::list<Worker>& out) {
  if (ended_ == 0) return;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->ended) out.splice(out.end(), workers_, it);
    it = next;
  }
  ended_ = 0;
}

void WorkerPool::Stop() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  // Workers run the queued jobs before they end; a job may still submit (and be refused).
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (workers_.empty()) return;
      all.splice(all.end(), workers_);
      ended_ = 0;
    }
    all.clear();
  }
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size() - ended_;
}

}  // namespace taskoro::sshd::runtime
