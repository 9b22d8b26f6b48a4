#pragma once
// Runs the built daemon as a child process for end-to-end tests and reads its JSON log.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/e2e/process.hpp"

namespace taskoro::testing {

// The environment entry with which a supervisor hands the listening TCP socket `fd` down.
std::string StarterPortEntry(int fd);

// The JSON objects among the lines of `text`; other lines are skipped.
std::vector<nlohmann::json> JsonLines(const std::string& text);

class Daemon {
 public:
  // Starts the daemon binary with `args` (options) and `env` (NAME=value overrides) in
  // `workDir`, where its standard output and error files are kept; `inheritFds` keep their
  // numbers in it.
  Daemon(const std::string& workDir, const std::vector<std::string>& args,
         const std::vector<std::string>& env = {}, const std::vector<int>& inheritFds = {});

  ChildProcess& Process() { return *process_; }
  // Every JSON line written to standard error so far; lines that are not JSON are skipped.
  std::vector<nlohmann::json> LogLines() const;
  // Waits until a log line satisfies `match`; returns it.
  std::optional<nlohmann::json> WaitForLog(
      const std::function<bool(const nlohmann::json&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::optional<nlohmann::json> WaitForMessage(
      const std::string& msg, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // How many log lines have `msg`.
  std::size_t Count(const std::string& msg) const;
  // Whether the daemon came as far as serving its socket and catching the stop signals (until
  // then SIGTERM ends it at once) within `timeout`.
  bool WaitUntilServing(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Stdout() const;
  std::string Stderr() const;
  // Sends SIGTERM and waits for the exit status.
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::string stdoutPath_;
  std::string stderrPath_;
  std::unique_ptr<ChildProcess> process_;
};

// The path of the built daemon.
std::string DaemonBinary();
// The repository's source folder (for schema files and scripts).
std::string SourceDir();

}  // namespace taskoro::testing
