/*
 * Checks the sshd metrics types. AtomicHistogram must file each value in cumulative buckets and
 * lose no observation under concurrent writers. The connection gauges and counters must follow the
 * life of an Open guard and count drops by reason. Only the two exact git command names map to
 * their own GitCommand. A scrape of a fresh Metrics must already print every family and label set.
 * Values are read back from the registry through MetricValue, or found in the scrape text.
 */
#include "sshd/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "tests/support/metric_values.hpp"

namespace taskoro::sshd::metrics {
namespace {

using testing::MetricValue;

TEST(AtomicHistogram, CountsEachValueInTheFirstBucketThatHoldsIt) {
  const std::vector<double> bounds{0.1, 1, 10};
  AtomicHistogram h(bounds);
  // With bounds 0.1, 1 and 10, the values 0.05 and 0.1 go in the first bucket and 0.5 and 1.0 in
  // the second. 7.0 goes in the third, and 11.0 and 1e9 go only in the +Inf bucket, which gives
  // the cumulative 2, 4, 5, 7 below.
  for (const double v : {0.05, 0.1, 0.5, 1.0, 7.0, 11.0, 1e9}) h.Observe(v);

  const auto snap = h.Snapshot();
  ASSERT_EQ(snap.bucket.size(), 4u);
  const std::uint64_t cumulative[] = {2, 4, 5, 7};  // a bound holds values equal to it
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(snap.bucket[i].cumulative_count, cumulative[i]);
  EXPECT_TRUE(std::isinf(snap.bucket.back().upper_bound));
  EXPECT_EQ(snap.sample_count, 7u);
  EXPECT_DOUBLE_EQ(snap.sample_sum, 0.05 + 0.1 + 0.5 + 1.0 + 7.0 + 11.0 + 1e9);
}

TEST(AtomicHistogram, LosesNoObservationAcrossThreads) {
  const std::vector<double> bounds{1, 2};
  AtomicHistogram h(bounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h] {
      // Over i = 0..19999, i % 3 gives 6667 zeros, 6667 ones and 6666 twos per thread, which is
      // where the expected counts and sum come from.
      for (int i = 0; i < 20000; ++i) h.Observe(i % 3);
    });
  }
  for (auto& t : threads) t.join();
  const auto snap = h.Snapshot();
  EXPECT_EQ(snap.sample_count, 80000u);
  // Bound 1 holds both the zeros and the ones, 6667 + 6667 = 13334 per thread.
  EXPECT_EQ(snap.bucket[0].cumulative_count, 4u * 13334);  // 0 and 1
  EXPECT_DOUBLE_EQ(snap.sample_sum, 4.0 * (6667 * 1 + 6666 * 2));
}

TEST(ConnectionMetrics, OpenConnectionsMoveFromLoggingInToLoggedInAndLeave) {
  auto registry = std::make_shared<Registry>();
  ConnectionMetrics conns(registry);
  const auto open = [&](const char* state) {
    return MetricValue(*registry, "taskoro_sshd_connections_open", {{"state", state}});
  };
  {
    // Each Open guard counts its connection as logging_in while it lives, and takes it out of
    // whichever state it reached when it is destroyed at the end of this block.
    ConnectionMetrics::Open first(conns);
    ConnectionMetrics::Open second(conns);
    EXPECT_EQ(open("logging_in"), 2);
    first.LoggedIn();
    first.LoggedIn();  // twice counts once
    EXPECT_EQ(open("logging_in"), 1);
    EXPECT_EQ(open("logged_in"), 1);
  }
  EXPECT_EQ(open("logging_in"), 0);
  EXPECT_EQ(open("logged_in"), 0);

  conns.Accepted();
  conns.Dropped(DropReason::Caps);
  conns.Dropped(DropReason::Caps);
  conns.Dropped(DropReason::LoginTimeLimit);
  EXPECT_EQ(MetricValue(*registry, "taskoro_sshd_connections_accepted_total"), 1);
  const auto dropped = [&](const char* reason) {
    return MetricValue(*registry, "taskoro_sshd_connections_dropped_total", {{"reason", reason}});
  };
  EXPECT_EQ(dropped("caps"), 2);
  EXPECT_EQ(dropped("login_time_limit"), 1);
  EXPECT_EQ(dropped("handshake_error"), 0);
}

TEST(GitMetrics, NamesTheTwoGitCommandsAndNothingElse) {
  EXPECT_EQ(GitCommandOf("git-upload-pack"), GitCommand::UploadPack);
  EXPECT_EQ(GitCommandOf("git-receive-pack"), GitCommand::ReceivePack);
  for (const char* other : {"", "git-upload-archive", "Git-upload-pack", "other", "ls"}) {
    EXPECT_EQ(GitCommandOf(other), GitCommand::Other) << other;
  }
}

TEST(Metrics, ScrapeShowsEveryFamilyWithItsLabelSetsBeforeAnythingHappened) {
  // The pool callback feeds the db_connections_open and db_connections_in_use gauges, here 3 and
  // 1.
  Metrics m([] { return repository::database::PoolStats{.OpenConnections = 3, .InUse = 1}; });
  // One 2 ms observation passed with true lands in the le="0.0025" bucket and shows as one query
  // error for user_by_fingerprint.
  m.Database()->Observed(repository::database::Statement::UserFindBySpaceIDAndFingerprint,
                         std::chrono::milliseconds(2), true);
  const std::string text = m.Scrape();
  for (const char* line : {
           "# TYPE taskoro_sshd_connections_accepted_total counter",
           "taskoro_sshd_connections_dropped_total{reason=\"login_time_limit\"} 0",
           "taskoro_sshd_connections_open{state=\"logged_in\"} 0",
           "taskoro_sshd_logins_total{result=\"address_not_allowed\"} 0",
           "# TYPE taskoro_sshd_login_duration_seconds histogram",
           "taskoro_sshd_git_commands_total{command=\"git-receive-pack\",outcome=\"cut\"} 0",
           "taskoro_sshd_git_command_duration_seconds_count{command=\"other\"} 0",
           "taskoro_sshd_git_received_bytes_total{command=\"git-upload-pack\"} 0",
           "taskoro_sshd_limiter_waiting 0",
           "taskoro_sshd_limiter_timeouts_total 0",
           "taskoro_sshd_db_query_errors_total{statement=\"user_by_fingerprint\"} 1",
           "taskoro_sshd_db_query_duration_seconds_bucket{statement=\"user_by_fingerprint\","
           "le=\"0.0025\"} 1",
           "taskoro_sshd_db_connections_open 3",
           "taskoro_sshd_db_connections_in_use 1",
           "# TYPE process_cpu_seconds_total counter",
           "# TYPE process_resident_memory_bytes gauge",
       }) {
    // Appending the newline makes each expected line match up to its end, so an expected 0 cannot
    // match the start of a longer number.
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace taskoro::sshd::metrics
