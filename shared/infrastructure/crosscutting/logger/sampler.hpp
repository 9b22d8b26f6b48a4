#pragma once
// Thins out repeated entries: per level and message, in windows of one second that start with
// the first entry, the first 100 entries are written and after that every 100th. The record
// lines that operators audit are never thinned out.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"

namespace taskoro::logger {

// 32-bit FNV-1a hash of the bytes of `text`.
std::uint32_t Fnv1a32(std::string_view text);

class Sampler {
 public:
  static constexpr std::size_t kCounters = 4096;
  static constexpr std::uint64_t kFirst = 100;
  static constexpr std::uint64_t kThereafter = 100;
  static constexpr std::chrono::nanoseconds kWindow = std::chrono::seconds(1);

  // Records written whatever their rate: each is one login attempt or one channel request,
  // whose volume the connection limits bound, and a lost one is a gap in the audit trail.
  static constexpr std::array<std::string_view, 3> kNeverSampled{
      "AUDITLOG", "PublicKeyAuthentication", "ChannelRequest"};

  // Counts an entry at `time` and tells whether it is to be written. Messages whose hashes
  // collide share a counter.
  bool Check(Level level, std::string_view msg, std::chrono::system_clock::time_point time);

 private:
  // Updated without a lock: two entries that both cross the end of a window may both restart
  // the count, which at worst lets a few extra entries through.
  struct Counter {
    std::atomic<std::int64_t> windowEnd{0};  // nanoseconds since the epoch
    std::atomic<std::uint64_t> count{0};

    std::uint64_t Count(std::int64_t now);
  };

  static constexpr std::size_t kLevels = static_cast<std::size_t>(Level::DPanic) + 1;
  std::array<std::array<Counter, kCounters>, kLevels> counters_;
};

}  // namespace taskoro::logger
