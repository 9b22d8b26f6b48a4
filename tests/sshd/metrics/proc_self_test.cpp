/*
 * Tests the /proc readers behind the process metrics. The parsers are checked first on
 * hand-written stat, limits and status text, including cut or garbled input. They are then
 * checked, along with ProcessCollector, against this running process. A refusal shows as an empty
 * optional, and the collector leaves out any figure it cannot read.
 */
#include "sshd/metrics/proc_self.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "sshd/metrics/process_collector.hpp"

namespace taskoro::sshd::metrics {
namespace {

// A /proc/[pid]/stat line of a process named "a) b (c" with 14 user and 6 system ticks,
// 9 threads, started 4200 ticks after boot, 123 MiB virtual and 2048 resident pages.
const std::string kStat =
    "4711 (a) b (c) S 1 4711 4711 0 -1 4194560 1500 0 0 0 14 6 0 0 20 0 9 0 4200 128974848 "
    "2048 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ProcSelf, ParsesStatPastANameWithSpacesAndParentheses) {
  // The name holds both ')' and ' (', so the 14, 6, 9 and 4200 below only land right if the fields
  // are counted after the last closing parenthesis.
  const auto stat = ParseProcStat(kStat);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->userTicks, 14u);
  EXPECT_EQ(stat->systemTicks, 6u);
  EXPECT_EQ(stat->threads, 9);
  EXPECT_EQ(stat->startTicks, 4200u);
  EXPECT_EQ(stat->virtualBytes, 128974848u);
  EXPECT_EQ(stat->residentPages, 2048);
}

TEST(ProcSelf, RefusesStatThatIsCutOrGarbled) {
  // The cases are empty text, a name with no closing parenthesis, a line cut just before the
  // start-time field, and a user-tick field of 1x.
  const std::string cases[] = {
      "",
      "4711 (name S 1 2 3",
      kStat.substr(0, kStat.find(" 4200 ")),
      "4711 (x) S 1 4711 4711 0 -1 4194560 1500 0 0 0 1x 6 0 0 20 0 9 0 4200 1 2\n",
  };
  for (const auto& text : cases) EXPECT_FALSE(ParseProcStat(text).has_value()) << text;
}

TEST(ProcSelf, ParsesBootTimeLimitsAndStatusFields) {
  const std::string procStat = "cpu  1 2 3 4\nintr 5 6\nctxt 77\nbtime 1700000000\nprocesses 42\n";
  EXPECT_EQ(ParseBootTime(procStat), 1700000000);
  EXPECT_FALSE(ParseBootTime("cpu 1 2\nctxt 77\n").has_value());
  EXPECT_FALSE(ParseBootTime("btime soon\n").has_value());

  const std::string limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max processes             63460                63460                processes \n"
      "Max open files            1024                 524288               files     \n";
  // The soft limit, 1024, is taken rather than the hard 524288; unlimited and a row for another
  // limit both give nothing.
  EXPECT_EQ(ParseMaxOpenFiles(limits), 1024);
  EXPECT_FALSE(ParseMaxOpenFiles("Max open files  unlimited  unlimited  files\n").has_value());
  EXPECT_FALSE(ParseMaxOpenFiles("Max processes  1  1  processes\n").has_value());

  const std::string status = "Name:\tsshd\nVmRSS:\t    5120 kB\nThreads:\t7\nVmStk:\t132 MB\n";
  // kB values are scaled to bytes, so 5120 kB becomes 5242880, and a bare count such as Threads is
  // taken as it stands. An unknown unit, a key that only prefixes another and a non-numeric value
  // are refused.
  EXPECT_EQ(ParseStatusField(status, "VmRSS"), 5120 * 1024);
  EXPECT_EQ(ParseStatusField(status, "Threads"), 7);
  EXPECT_FALSE(ParseStatusField(status, "VmStk").has_value()) << "unknown unit";
  EXPECT_FALSE(ParseStatusField(status, "VmRS").has_value()) << "keys match whole";
  EXPECT_FALSE(ParseStatusField(status, "Name").has_value());
}

TEST(ProcSelf, ReadsThisProcess) {
  const auto stat = ParseProcStat(ReadProcFile("/proc/self/stat"));
  ASSERT_TRUE(stat.has_value());
  EXPECT_GE(stat->threads, 1);
  EXPECT_GT(stat->residentPages, 0);
  EXPECT_TRUE(ParseBootTime(ReadProcFile("/proc/stat")).has_value());
  EXPECT_TRUE(ParseMaxOpenFiles(ReadProcFile("/proc/self/limits")).has_value());

  // The count leaves out its own descriptor and sees one more after a dup.
  const auto before = CountOpenFds("/proc/self/fd");
  ASSERT_TRUE(before.has_value());
  // Duplicating descriptor 0 adds exactly one entry to the directory listing.
  const int extra = ::dup(0);
  EXPECT_EQ(CountOpenFds("/proc/self/fd"), *before + 1);
  ::close(extra);
  EXPECT_FALSE(CountOpenFds("/nonexistent/fd").has_value());
}

TEST(ProcessCollector, GivesTheStandardFiguresOrLeavesUnreadableOnesOut) {
  std::map<std::string, double> figures;
  for (const auto& family : ProcessCollector().Collect()) {
    // Each family carries a single sample, read as its counter or gauge value according to the
    // family's type.
    ASSERT_EQ(family.metric.size(), 1u) << family.name;
    const auto& m = family.metric.front();
    figures[family.name] =
        family.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
  }
  for (const char* name : {"process_cpu_seconds_total", "process_virtual_memory_bytes",
                           "process_resident_memory_bytes", "process_threads",
                           "process_start_time_seconds", "process_open_fds", "process_max_fds"}) {
    EXPECT_TRUE(figures.contains(name)) << name;
  }
  const double now = static_cast<double>(::time(nullptr));
  EXPECT_LE(figures["process_start_time_seconds"], now + 1);
  // The process under test started moments ago, so its start time must lie between an hour ago and
  // a second from now.
  EXPECT_GT(figures["process_start_time_seconds"], now - 3600) << "started within the hour";
  EXPECT_GT(figures["process_resident_memory_bytes"], 1024 * 1024);
  EXPECT_GE(figures["process_max_fds"], figures["process_open_fds"]);

  // Under a root that does not exist every read fails, so no family is emitted at all.
  EXPECT_TRUE(ProcessCollector("/nonexistent").Collect().empty());
}

}  // namespace
}  // namespace taskoro::sshd::metrics
