#pragma once
// A Logger for unit tests that keeps every entry in memory instead of writing it.

#include <mutex>
#include <string>
#include <vector>

#include "shared/infrastructure/crosscutting/logger/logger.hpp"

namespace taskoro::testing {

struct LogEntry {
  logger::Level level;
  std::string msg;
  std::vector<logger::LogValue> keysAndValues;

  // The value stored under `key` as text ("" when absent or not a text).
  std::string Text(const std::string& key) const {
    for (std::size_t i = 0; i + 1 < keysAndValues.size(); i += 2) {
      const auto* k = std::get_if<std::string>(&keysAndValues[i]);
      const auto* v = std::get_if<std::string>(&keysAndValues[i + 1]);
      if (k != nullptr && *k == key && v != nullptr) return *v;
    }
    return "";
  }
  // The keys in call order.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < keysAndValues.size(); i += 2) {
      if (const auto* k = std::get_if<std::string>(&keysAndValues[i])) keys.push_back(*k);
    }
    return keys;
  }
  // The value stored under `key`, or nullptr.
  const logger::LogValue* Value(const std::string& key) const {
    for (std::size_t i = 0; i + 1 < keysAndValues.size(); i += 2) {
      const auto* k = std::get_if<std::string>(&keysAndValues[i]);
      if (k != nullptr && *k == key) return &keysAndValues[i + 1];
    }
    return nullptr;
  }
};

class RecordingLogger final : public logger::Logger {
 public:
  explicit RecordingLogger(logger::Level minimum = logger::Level::Debug) : minimum_(minimum) {}

  bool Enabled(logger::Level level) const override { return level >= minimum_; }
  void Write(logger::Level level, std::string_view msg, std::vector<logger::LogValue> keysAndValues,
             const std::source_location&) override {
    std::lock_guard lock(mu_);
    entries_.push_back({level, std::string(msg), std::move(keysAndValues)});
  }
  void Flush() override {}

  std::vector<LogEntry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& e : Entries()) messages.push_back(e.msg);
    return messages;
  }

 private:
  logger::Level minimum_;
  mutable std::mutex mu_;
  std::vector<LogEntry> entries_;
};

}  // namespace taskoro::testing
