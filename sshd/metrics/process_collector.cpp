/*
 * Builds the standard process_* families fresh on each Collect. It reads the stat, fd and limits
 * entries under procDir_ plus the system-wide /proc/stat, and converts ticks and pages to seconds
 * and bytes. Each figure is added only when its source parsed, so a scrape may hold any subset of
 * them.
 */
#include "sshd/metrics/process_collector.hpp"

#include <unistd.h>

#include "sshd/metrics/proc_self.hpp"

namespace taskoro::sshd::metrics {
namespace {

// Wraps one unlabelled value in a new family; counters and gauges keep the value in different
// fields of ClientMetric.
void add(std::vector<prometheus::MetricFamily>& out, const char* name, const char* help,
         prometheus::MetricType type, double value) {
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  out.push_back({name, help, type, {metric}});
}

}  // namespace

ProcessCollector::ProcessCollector(std::string procDir) : procDir_(std::move(procDir)) {}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // Clock ticks per second turn stat tick counts into seconds; for example, 250 ticks at 100 per
  // second give 2.5.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  if (const auto stat = ParseProcStat(ReadProcFile(procDir_ + "/stat"))) {
    add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::Counter, static_cast<double>(stat->userTicks + stat->systemTicks) / ticks);
    add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
        static_cast<double>(stat->virtualBytes));
    add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
        static_cast<double>(stat->residentPages) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
    add(out, "process_threads", "Number of OS threads in the process.", MetricType::Gauge,
        static_cast<double>(stat->threads));
    // starttime counts ticks after boot, so the boot time in epoch seconds plus the start ticks
    // divided by ticks gives the start as epoch seconds.
    if (const auto boot = ParseBootTime(ReadProcFile("/proc/stat"))) {
      add(out, "process_start_time_seconds",
          "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
          static_cast<double>(*boot) + static_cast<double>(stat->startTicks) / ticks);
    }
  }
  // Read apart from stat, so it can appear even when stat failed.
  if (const auto fds = CountOpenFds(procDir_ + "/fd")) {
    add(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
        static_cast<double>(*fds));
  }
  if (const auto max = ParseMaxOpenFiles(ReadProcFile(procDir_ + "/limits"))) {
    add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
        static_cast<double>(*max));
  }
  return out;
}

}  // namespace taskoro::sshd::metrics
