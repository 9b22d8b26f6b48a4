#pragma once
// The JSON line logger: one JSON object per entry on one line of standard error, with caller,
// stack traces at error level and sampling of repeated entries.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

#include "shared/domain/model/config.hpp"
#include "shared/infrastructure/crosscutting/logger/logger.hpp"

namespace taskoro::logger {

// Where the lines go and where the time comes from; tests replace them.
struct StructuredLoggerOptions {
  int lineFd = STDERR_FILENO;   // the log lines
  int errorFd = STDERR_FILENO;  // the logger's reports of failed writes
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
};

// Debug entries are written only when `Debug` of the configuration is true.
std::shared_ptr<Logger> NewStructuredLogger(const model::LoggerConfig& config);
std::shared_ptr<Logger> NewStructuredLogger(const model::LoggerConfig& config,
                                            StructuredLoggerOptions options);

}  // namespace taskoro::logger
