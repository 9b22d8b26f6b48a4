#include "sshd/handler/channel/access_limiter.hpp"

#include <fmt/format.h>

#include "shared/util/defer.hpp"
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
                             std::shared_ptr<metrics::LimiterMetrics> metrics)
    : logger_(std::move(logger)), metrics_(std::move(metrics)), blockDeadLine_(cfg.BlockDeadLine) {
  for (const auto& l : cfg.Limiters) {
    // A later entry for the same repository replaces the earlier one.
    limiter_[toLimitKey(l.SpaceKey, l.ProjectKey, l.RepoName)] =
        std::make_shared<semaphores>(capacity(l.MaxUploadSize), capacity(l.MaxReceiveSize));
  }
}

std::optional<util::Result<void>> AccessLimiter::Do(
    const std::string& sessionID, const std::string& spaceKey, const std::string& projectKey,
    const std::string& repoName, const std::string& cmd,
    const std::function<util::Result<void>()>& exec) {
  const auto found = limiter_.find(toLimitKey(spaceKey, projectKey, repoName));
  if (found == limiter_.end()) return exec();
  FifoSemaphore* sem = nullptr;
  if (isUploadPack(cmd)) {
    sem = &found->second->upload;
  } else if (isReceivePack(cmd)) {
    sem = &found->second->receive;
  } else {
    return exec();
  }

  const std::int64_t cap = sem->Cap();
  const std::int64_t len = sem->Len();
  logger_->Infow("access_limiter", "session_id", sessionID, "space_key", spaceKey, "project_key",
                 projectKey, "repo_name", repoName, "cmd", cmd, "cap", cap, "len", len, "block",
                 len >= cap);

  bool acquired = false;
  {
    metrics::LimiterMetrics::Waiting waiting(*metrics_);
    acquired = sem->Acquire(deadlineAfter(blockDeadLine_));
  }
  if (!acquired) {
    metrics_->TimedOut();
    return std::nullopt;
  }
  // Gives the slot back when the run is over.
  util::Defer releaseSlot([&] { sem->Release(); });
  return exec();
}

std::shared_ptr<AccessLimiter> NewAccessLimiter(std::shared_ptr<logger::Logger> logger,
                                                std::shared_ptr<const model::ConnLimiterConfig> cfg,
                                                std::shared_ptr<metrics::LimiterMetrics> metrics) {
  return std::make_shared<AccessLimiter>(std::move(logger), *cfg, std::move(metrics));
}

}  // namespace taskoro::sshd::handler::channel
