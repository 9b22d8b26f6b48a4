/*
 * Counts each finished exec request by command and outcome, times it, and adds up its bytes. The
 * constructor creates every pair of command and outcome up front, three commands by six outcomes,
 * so Finished only looks up existing series by the values of the enums.
 */
#include "sshd/metrics/git_metrics.hpp"

#include "sshd/metrics/buckets.hpp"

namespace taskoro::sshd::metrics {
namespace {

// Both name tables follow their enum's order, since enum values serve as indices into them.
constexpr std::array<const char*, 3> kCommandNames{"git-upload-pack", "git-receive-pack", "other"};
constexpr std::array<const char*, 6> kOutcomeNames{
    "ok", "git_failed", "refused", "limiter_timeout", "cut", "too_many_commands"};

prometheus::Family<prometheus::Counter>& counterFamily(Registry& registry, const char* name,
                                                       const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry.Families());
}

}  // namespace

GitCommand GitCommandOf(std::string_view name) {
  // The last name, "other", is skipped: anything not matched, that word included, falls through to
  // Other, while "git-receive-pack" returns ReceivePack at index 1.
  for (std::size_t i = 0; i + 1 < kCommandNames.size(); ++i) {
    if (name == kCommandNames[i]) return static_cast<GitCommand>(i);
  }
  return GitCommand::Other;
}

GitMetrics::GitMetrics(RegistryPtr registry)
    : registry_(std::move(registry)),
      durations_(std::make_shared<HistogramFamily>(
          "taskoro_sshd_git_command_duration_seconds",
          "Time from an exec request to the end of its git command, by command", kCommandBuckets)) {
  registry_->Add(durations_);
  auto& runs = counterFamily(*registry_, "taskoro_sshd_git_commands_total",
                             "Exec requests served, by command and outcome");
  auto& sent = counterFamily(*registry_, "taskoro_sshd_git_sent_bytes_total",
                             "Bytes of git command output sent to clients, by command");
  auto& received = counterFamily(*registry_, "taskoro_sshd_git_received_bytes_total",
                                 "Bytes from clients handed to git commands, by command");
  for (std::size_t c = 0; c < kCommands; ++c) {
    const std::string command = kCommandNames[c];
    for (std::size_t o = 0; o < kOutcomes; ++o) {
      runs_[c][o] = &runs.Add({{"command", command}, {"outcome", kOutcomeNames[o]}});
    }
    duration_[c] = &durations_->Add({{"command", command}});
    sent_[c] = &sent.Add({{"command", command}});
    received_[c] = &received.Add({{"command", command}});
  }
}

void GitMetrics::Finished(const GitCommandRun& run) {
  const auto c = static_cast<std::size_t>(run.command);
  runs_[c][static_cast<std::size_t>(run.outcome)]->Increment();
  // Every outcome is timed, refusals included; a run of 2 seconds falls in the 2.5 bucket of
  // kCommandBuckets.
  duration_[c]->Observe(std::chrono::duration<double>(run.took).count());
  // Byte counts are converted to double for the counters.
  sent_[c]->Increment(static_cast<double>(run.sentBytes));
  received_[c]->Increment(static_cast<double>(run.receivedBytes));
}

}  // namespace taskoro::sshd::metrics
