#pragma once
// Counts of git commands by command and outcome, their durations and the bytes they moved.

#include <prometheus/counter.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "sshd/metrics/atomic_histogram.hpp"
#include "sshd/metrics/registry.hpp"

namespace taskoro::sshd::metrics {

enum class GitCommand { UploadPack, ReceivePack, Other };

// The command of the first word of an exec request; every other word is Other.
GitCommand GitCommandOf(std::string_view name);

enum class GitOutcome {
  Ok,
  GitFailed,       // the command ran (or could not start) and failed
  Refused,         // refused before it ran: not a git command, no repository, no permission
  LimiterTimeout,   // waited longer than the access limiter allows
  Cut,              // the channel ended while the command ran
  TooManyCommands,  // refused at once: the daemon ran its most git commands
};

// What one exec request came to.
struct GitCommandRun {
  GitCommand command = GitCommand::Other;
  GitOutcome outcome = GitOutcome::Ok;
  std::chrono::nanoseconds took{0};
  std::uint64_t sentBytes = 0;      // to the client
  std::uint64_t receivedBytes = 0;  // from the client, into the command
};

class GitMetrics {
 public:
  // Counts into `registry`; a default one is read by nobody (tests, defaults).
  explicit GitMetrics(RegistryPtr registry = std::make_shared<Registry>());

  void Finished(const GitCommandRun& run);

 private:
  static constexpr std::size_t kCommands = 3;
  static constexpr std::size_t kOutcomes = 6;

  RegistryPtr registry_;
  std::shared_ptr<HistogramFamily> durations_;
  std::array<std::array<prometheus::Counter*, kOutcomes>, kCommands> runs_;
  std::array<AtomicHistogram*, kCommands> duration_;
  std::array<prometheus::Counter*, kCommands> sent_;
  std::array<prometheus::Counter*, kCommands> received_;
};

}  // namespace taskoro::sshd::metrics
