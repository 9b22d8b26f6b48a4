#pragma once
// Bounds how many git commands of one kind (upload or receive) run at once on each repository
// that the limiter file lists. Other repositories run without limit.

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
  // Use NewAccessLimiter.
  AccessLimiter(std::shared_ptr<logger::Logger> logger, const model::ConnLimiterConfig& cfg,
                std::shared_ptr<metrics::LimiterMetrics> metrics);

  // Runs `exec` once the repository's semaphore for `cmd` has a free slot, and returns its
  // result. nullopt when the block deadline passed first: then nothing ran.
  std::optional<util::Result<void>> Do(const std::string& sessionID, const std::string& spaceKey,
                                       const std::string& projectKey, const std::string& repoName,
                                       const std::string& cmd,
                                       const std::function<util::Result<void>()>& exec);

 private:
  struct semaphores {
    semaphores(std::int64_t uploadCap, std::int64_t receiveCap)
        : upload(uploadCap), receive(receiveCap) {}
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
                                                std::shared_ptr<metrics::LimiterMetrics> metrics);

}  // namespace taskoro::sshd::handler::channel
