#pragma once
// Runtime statistics of the process for the monitoring endpoint.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>

namespace taskoro::sshd::monitor {

// Takes a fresh statistics object per request. The per-second figures compare against the
// previous request of any caller, so the sampling state is shared under one lock.
class RuntimeStats {
 public:
  nlohmann::ordered_json Sample();

 private:
  std::mutex mu_;
  bool sampled_ = false;
  std::uint64_t lastPauseTotalNs_ = 0;
  std::uint32_t lastCollections_ = 0;
  std::chrono::system_clock::time_point lastSampleTime_;
};

}  // namespace taskoro::sshd::monitor
