#pragma once
// Bounds how many git commands of one kind (upload or receive) run at once on each repository
// that the limiter file lists. Other repositories run without limit. A command waiting for a
// slot holds no thread: it is a callback in the repository's queue.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shared/domain/model/config.hpp"
#include "shared/infrastructure/crosscutting/logger/logger.hpp"
#include "shared/util/error.hpp"
#include "sshd/handler/channel/fifo_semaphore.hpp"
#include "sshd/metrics/limiter_metrics.hpp"

namespace taskoro::sshd::handler::channel {

class AccessLimiter {
 public:
  // A place of a running command; the slot is given back when its last copy goes. Empty for
  // a command that is not limited.
  using Slot = std::shared_ptr<void>;
  // Gets the slot, or nullopt when the block deadline passed first.
  using Admitted = std::function<void(std::optional<Slot>)>;

  // Use NewAccessLimiter. Deadlines run on `scheduler`.
  AccessLimiter(std::shared_ptr<logger::Logger> logger, const model::ConnLimiterConfig& cfg,
                std::shared_ptr<metrics::LimiterMetrics> metrics,
                std::shared_ptr<runtime::Scheduler> scheduler);

  // Calls `admitted` with a slot once the repository's semaphore for `cmd` has a free one: at
  // once, on the calling thread, when one is free or the repository is not limited; otherwise
  // later, on a worker.
  void Enter(const std::string& sessionID, const std::string& spaceKey,
             const std::string& projectKey, const std::string& repoName, const std::string& cmd,
             Admitted admitted);

 private:
  struct semaphores {
    semaphores(std::int64_t uploadCap, std::int64_t receiveCap,
               const std::shared_ptr<runtime::Scheduler>& scheduler)
        : upload(uploadCap, scheduler), receive(receiveCap, scheduler) {}
    FifoSemaphore upload;
    FifoSemaphore receive;
  };

  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<metrics::LimiterMetrics> metrics_;
  std::map<std::string, std::shared_ptr<semaphores>> limiter_;  // only read after construction
  std::int64_t blockDeadLine_;  // seconds; negative waits without limit
};

std::shared_ptr<AccessLimiter> NewAccessLimiter(std::shared_ptr<logger::Logger> logger,
                                                std::shared_ptr<const model::ConnLimiterConfig> cfg,
                                                std::shared_ptr<metrics::LimiterMetrics> metrics,
                                                std::shared_ptr<runtime::Scheduler> scheduler);

}  // namespace taskoro::sshd::handler::channel
