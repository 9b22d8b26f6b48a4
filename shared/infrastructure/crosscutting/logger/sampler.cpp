/*
 * Decides per entry whether the logger writes it: listed audit messages always pass, others share
 * a counter chosen by level and message hash, and each counter numbers entries within a one-second
 * window.
 */
#include "shared/infrastructure/crosscutting/logger/sampler.hpp"

#include <algorithm>

namespace taskoro::logger {

std::uint32_t Fnv1a32(std::string_view text) {
  std::uint32_t hash = 0x811c9dc5u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

// windowEnd starts at 0, so the first entry ever starts a window. The result is this entry's
// number within the current window.
std::uint64_t Sampler::Counter::Count(std::int64_t now) {
  std::int64_t end = windowEnd.load();
  if (now < end) return count.fetch_add(1) + 1;
  count.store(1);
  // Another entry restarted the window first: count this one in it.
  if (!windowEnd.compare_exchange_strong(end, now + kWindow.count())) {
    return count.fetch_add(1) + 1;
  }
  return 1;
}

bool Sampler::Check(Level level, std::string_view msg, std::chrono::system_clock::time_point time) {
  if (std::ranges::find(kNeverSampled, msg) != kNeverSampled.end()) return true;
  auto& counter = counters_[static_cast<std::size_t>(level)][Fnv1a32(msg) % kCounters];
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  const std::uint64_t n = counter.Count(now);
  // Entries 1 to 100 are written, 101 to 199 are dropped, and 200 is written because (200-100) %
  // 100 == 0; after that 300, 400 and so on.
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

}  // namespace taskoro::logger
