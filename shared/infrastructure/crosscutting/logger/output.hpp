#pragma once
// The locked output stream of the log lines, and where the logger reports its own failures.

#include <mutex>
#include <string_view>

#include "shared/util/error.hpp"

namespace taskoro::logger {

class LockedOutput {
 public:
  // Neither descriptor is owned: both are usually standard error.
  LockedOutput(int lineFd, int errorFd) : lineFd_(lineFd), errorFd_(errorFd) {}

  // Writes one whole line under the lock, so that lines of different threads never interleave.
  util::Result<void> WriteLine(std::string_view line);
  // Writes the logger's own complaint about a failed write and syncs it.
  void Report(std::string_view text);
  // Asks the line stream to commit what was written; the result is ignored, since terminals
  // and pipes commonly refuse.
  void Sync();

 private:
  std::mutex mu_;
  int lineFd_;
  int errorFd_;
};

}  // namespace taskoro::logger
