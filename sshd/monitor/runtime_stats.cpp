/*
 * Builds the JSON object that the monitor serves at "/server-status", one Sample call per request.
 * Each call reads glibc's mallinfo2, /proc/self/status, uname and the CPU affinity mask. The
 * per-second figures are measured against the state the previous call left behind, so the first
 * call reports 0 for them.
 */
#include "sshd/monitor/runtime_stats.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "sshd/metrics/proc_self.hpp"

namespace taskoro::sshd::monitor {
namespace {

std::string runtimeVersion() {
  return "c++ " + std::to_string(__cplusplus) + " gcc " + __VERSION__;
}

std::string machine() {
  utsname name{};
  return uname(&name) == 0 ? name.machine : "";
}

int usableProcessors() {
  cpu_set_t set;
  // Counts the CPUs this process may run on according to its affinity mask, which can be fewer
  // than cpu_num; it is 0 when the call fails.
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

std::int64_t nanosSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The process has no garbage collector: the collection figures stay at 0 and the pause list
// empty, but they are computed against the shared sampling state like every other figure.
nlohmann::ordered_json RuntimeStats::Sample() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::system_clock::now();
  const struct mallinfo2 heap = mallinfo2();
  const std::uint64_t pauseTotalNs = 0;
  const std::uint32_t collections = 0;

  double gcPerSecond = 0;
  double gcPausePerSecond = 0;
  if (sampled_) {
    const double seconds = std::chrono::duration<double>(now - lastSampleTime_).count();
    // Two calls within one clock tick, or a wall clock stepped backwards, give no positive
    // interval, so the rates stay 0 instead of being divided by zero or by a negative number.
    if (seconds > 0) {
      gcPerSecond = (collections - lastCollections_) / seconds;
      // Nanoseconds divided by 1e6 give milliseconds of pause per second.
      gcPausePerSecond = (pauseTotalNs - lastPauseTotalNs_) / 1e6 / seconds;
    }
  }
  // The state is updated on every call, the first one included, so the next call compares against
  // this one.
  sampled_ = true;
  lastPauseTotalNs_ = pauseTotalNs;
  lastCollections_ = collections;
  lastSampleTime_ = now;

  const std::string status = metrics::ReadProcFile("/proc/self/status");
  const auto procStatus = [&](std::string_view key) {
    // A missing field or an unreadable file counts as 0.
    return metrics::ParseStatusField(status, key).value_or(0);
  };
  // Bytes in use in arena chunks plus bytes in mmapped blocks; for example, 3 MiB plus 1 MiB gives
  // 4 MiB.
  const auto inUse = static_cast<std::int64_t>(heap.uordblks + heap.hblkhd);
  const auto obtained = static_cast<std::int64_t>(heap.arena + heap.hblkhd);
  nlohmann::ordered_json stats;
  stats["time"] = nanosSinceEpoch(now);
  stats["runtime_version"] = runtimeVersion();
  stats["os"] = "linux";
  stats["arch"] = machine();
  stats["cpu_num"] = std::thread::hardware_concurrency();
  stats["thread_num"] = procStatus("Threads");
  stats["max_procs"] = usableProcessors();
  // Fields with no counterpart in this process are fixed at 0.
  stats["foreign_call_num"] = 0;
  stats["memory_alloc"] = inUse;
  stats["memory_total_alloc"] = 0;
  stats["memory_sys"] = procStatus("VmRSS");
  stats["memory_lookups"] = 0;
  stats["memory_mallocs"] = 0;
  stats["memory_frees"] = 0;
  stats["memory_stack"] = procStatus("VmStk");
  stats["heap_alloc"] = inUse;
  stats["heap_sys"] = obtained;
  stats["heap_idle"] = static_cast<std::int64_t>(heap.fordblks);
  stats["heap_inuse"] = inUse;
  stats["heap_released"] = 0;
  stats["heap_objects"] = 0;
  stats["gc_next"] = 0;
  stats["gc_last"] = 0;
  stats["gc_num"] = collections;
  stats["gc_per_second"] = gcPerSecond;
  stats["gc_pause_per_second"] = gcPausePerSecond;
  stats["gc_pause"] = nlohmann::ordered_json::array();
  return stats;
}

}  // namespace taskoro::sshd::monitor
