#include "sshd/handler/channel/access_limiter.hpp"

#include <fmt/format.h>

#include "sshd/handler/channel/git_command.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

std::string toLimitKey(const std::string& spaceKey, const std::string& projectKey,
                       const std::string& repoName) {
  return fmt::format("{}:{}:{}", spaceKey, projectKey, repoName);
}

bool isUploadPack(const std::string& cmd) { return cmd == GitUploadPack; }
bool isReceivePack(const std::string& cmd) { return cmd == GitReceivePack; }

// A capacity of 0 or less would block every request; one slot is the least that is useful.
std::int64_t capacity(std::int64_t configured) { return configured > 0 ? configured : 1; }

// When a wait of `seconds` ends; none for a negative wait, nor for one longer than the clock
// can count, which would overflow into the past.
std::optional<FifoSemaphore::Clock::time_point> deadlineAfter(std::int64_t seconds) {
  using Clock = FifoSemaphore::Clock;
  if (seconds < 0) return std::nullopt;
  const auto now = Clock::now();
  const auto countable =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds >= countable.count()) return std::nullopt;
  return now + std::chrono::seconds(seconds);
}

}  // namespace

AccessLimiter::AccessLimiter(std::shared_ptr<logger::Logger> logger,
                             const model::ConnLimiterConfig& cfg,
                             std::shared_ptr<metrics::LimiterMetrics> metrics,
                             std::shared_ptr<runtime::Scheduler> scheduler)
    : logger_(std::move(logger)), metrics_(std::move(metrics)), blockDeadLine_(cfg.BlockDeadLine) {
  for (const auto& l : cfg.Limiters) {
    // A later entry for the same repository replaces the earlier one.
    limiter_[toLimitKey(l.SpaceKey, l.ProjectKey, l.RepoName)] = std::make_shared<semaphores>(
        capacity(l.MaxUploadSize), capacity(l.MaxReceiveSize), scheduler);
  }
}

void AccessLimiter::Enter(const std::string& sessionID, const std::string& spaceKey,
                          const std::string& projectKey, const std::string& repoName,
                          const std::string& cmd, Admitted admitted) {
  const auto found = limiter_.find(toLimitKey(spaceKey, projectKey, repoName));
  if (found == limiter_.end()) return admitted(Slot());
  FifoSemaphore* sem = nullptr;
  if (isUploadPack(cmd)) {
    sem = &found->second->upload;
  } else if (isReceivePack(cmd)) {
    sem = &found->second->receive;
  } else {
    return admitted(Slot());
  }

  const std::int64_t cap = sem->Cap();
  const std::int64_t len = sem->Len();
  logger_->Infow("access_limiter", "session_id", sessionID, "space_key", spaceKey, "project_key",
                 projectKey, "repo_name", repoName, "cmd", cmd, "cap", cap, "len", len, "block",
                 len >= cap);

  // Counted as waiting until the semaphore answers.
  auto waiting = std::make_shared<metrics::LimiterMetrics::Waiting>(*metrics_);
  // The waiter holds its semaphores weakly: they hold the waiter.
  sem->Acquire(deadlineAfter(blockDeadLine_),
               [metrics = metrics_, weak = std::weak_ptr(found->second), sem, waiting,
                admitted = std::move(admitted)](bool acquired) mutable {
                 waiting.reset();
                 if (!acquired) {
                   metrics->TimedOut();
                   return admitted(std::nullopt);
                 }
                 // The slot keeps its semaphore alive and gives it back when the run is over.
                 auto owner = weak.lock();
                 if (!owner) return admitted(Slot());  // the limiter is gone
                 admitted(Slot(owner.get(), [owner, sem](void*) { sem->Release(); }));
               });
}

std::shared_ptr<AccessLimiter> NewAccessLimiter(std::shared_ptr<logger::Logger> logger,
                                                std::shared_ptr<const model::ConnLimiterConfig> cfg,
                                                std::shared_ptr<metrics::LimiterMetrics> metrics,
                                                std::shared_ptr<runtime::Scheduler> scheduler) {
  return std::make_shared<AccessLimiter>(std::move(logger), *cfg, std::move(metrics),
                                         std::move(scheduler));
}

}  // namespace taskoro::sshd::handler::channel
