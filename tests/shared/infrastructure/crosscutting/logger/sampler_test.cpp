/*
 * Checks the sampler that decides whether an entry is written. Within a one-second window, which
 * opens with its first entry, the first hundred entries of a counter pass and after that only
 * every hundredth. Counters are picked by level and by the message hash modulo Sampler::kCounters,
 * so two messages whose hashes collide share one. A few exact audit texts pass at any rate and
 * level. Every case builds its own Sampler, so no counts carry over between cases.
 */
#include "shared/infrastructure/crosscutting/logger/sampler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace taskoro::logger {
namespace {

using logger::Level;
using logger::Sampler;
using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// The fixed instant that every offered time is offset from.
const Time kStart = Time(1700000000s);

// The last value belongs to a text that the sampler exempts from sampling further down.
TEST(Fnv1a32, MatchesReferenceValues) {
  EXPECT_EQ(logger::Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(logger::Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(logger::Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(logger::Fnv1a32("ChannelRequest"), 0xc1d121bdu);
}

// The numbers first to last, both included.
std::vector<int> range(int first, int last) {
  std::vector<int> numbers(last - first + 1);
  std::iota(numbers.begin(), numbers.end(), first);
  return numbers;
}

// Offers one entry per time to a fresh sampler; the 1-based numbers of the written entries.
std::vector<int> written(const std::vector<Time>& times) {
  auto sampler = std::make_unique<Sampler>();
  std::vector<int> numbers;
  for (std::size_t i = 0; i < times.size(); ++i) {
    // Level and message never change, so every entry lands on one counter.
    if (sampler->Check(Level::Info, "Handshaking was terminated", times[i])) {
      numbers.push_back(int(i) + 1);
    }
  }
  return numbers;
}

TEST(Sampler, WritesFirstHundredThenEveryHundredthPerWindow) {
  const auto append = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // All 300 entries at one instant; 250 entries at 2ms steps stay within 498ms; 250 entries at 1s
  // steps each open a new window.
  std::vector<Time> sameTime(300, kStart);
  std::vector<Time> halfSecond(250);
  std::vector<Time> everySecond(250);
  for (std::size_t i = 0; i < 250; ++i) {
    halfSecond[i] = kStart + i * 2ms;
    everySecond[i] = kStart + i * 1s;
  }
  // The window starts with its first entry, not on a whole second of the clock.
  std::vector<Time> unaligned(100, kStart + 500ms);
  unaligned.push_back(kStart + 1499ms);
  unaligned.push_back(kStart + 1500ms);

  // In one window entries 1 to 100 pass, then 200 and 300. At 1s steps every entry is first in its
  // window. In the unaligned case entry 101 at 1499ms still lies in the window opened at 500ms,
  // while entry 102 at 1500ms opens the next one, so the window ends exactly one second after its
  // first entry.
  const struct {
    std::string name;
    std::vector<Time> times;
    std::vector<int> expected;
  } cases[] = {
      {"250 within half a second", halfSecond, append(range(1, 100), {200})},
      {"300 at one time", sameTime, append(range(1, 100), {200, 300})},
      {"each in a new window", everySecond, range(1, 250)},
      {"window ends a second after its first entry", unaligned, append(range(1, 100), {102})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.times), c.expected) << c.name;
  }
}

TEST(Sampler, CountsPerLevelAndMessageHash) {
  // Two messages whose hashes fall on the same counter.
  std::string first = "m0";
  std::string second;
  // Tries "m1", "m2" and so on until one lands on the same counter as "m0".
  for (int i = 1; second.empty(); ++i) {
    const std::string candidate = "m" + std::to_string(i);
    if (logger::Fnv1a32(candidate) % Sampler::kCounters ==
        logger::Fnv1a32(first) % Sampler::kCounters) {
      second = candidate;
    }
  }
  // Without distinct counters for "a" and "b" the "other message" case would measure a collision
  // instead.
  ASSERT_NE(logger::Fnv1a32("a") % Sampler::kCounters, logger::Fnv1a32("b") % Sampler::kCounters);

  struct Stream {
    Level level;
    std::string msg;
  };
  // Each stream offers 120 entries at one instant. Separate counters write 100 of each, 200 in
  // all. A shared counter sees 240 entries and writes 1 to 100 and then the 200th, 101 in all.
  const struct {
    std::string name;
    Stream one;
    Stream other;
    int expectedWritten;
  } cases[] = {
      {"other level", {Level::Info, "a"}, {Level::Warn, "a"}, 200},
      {"other message", {Level::Info, "a"}, {Level::Info, "b"}, 200},
      {"colliding messages", {Level::Info, first}, {Level::Info, second}, 101},
  };
  for (const auto& c : cases) {
    auto sampler = std::make_unique<Sampler>();
    int count = 0;
    for (int i = 0; i < 120; ++i) {
      count += sampler->Check(c.one.level, c.one.msg, kStart);
      count += sampler->Check(c.other.level, c.other.msg, kStart);
    }
    EXPECT_EQ(count, c.expectedWritten) << c.name;
  }
}

TEST(Sampler, WritesEveryAuditRecordWhileOtherLinesAreSampled) {
  // 1000 entries at 1ms steps stay in one window: 100 plus every hundredth of the rest (200, 300
  // and so on up to 1000, nine entries) makes 109. The exemption needs the exact text, so a
  // different case or an extra letter is sampled, while the level does not matter.
  const struct {
    std::string msg;
    Level level;
    int expectedWritten;  // of 1000 entries within one second
  } cases[] = {
      {"AUDITLOG", Level::Info, 1000},
      {"PublicKeyAuthentication", Level::Info, 1000},
      {"ChannelRequest", Level::Info, 1000},
      {"ChannelRequest", Level::Error, 1000},
      {"Handshaking was terminated", Level::Info, 109},
      {"auditlog", Level::Info, 109},
      {"ChannelRequests", Level::Info, 109},
  };
  for (const auto& c : cases) {
    auto sampler = std::make_unique<Sampler>();
    int count = 0;
    for (int i = 0; i < 1000; ++i) count += sampler->Check(c.level, c.msg, kStart + i * 1ms);
    EXPECT_EQ(count, c.expectedWritten) << c.msg;
  }
}

}  // namespace
}  // namespace taskoro::logger
