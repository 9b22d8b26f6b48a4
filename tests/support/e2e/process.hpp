#pragma once
// Child processes for end-to-end tests: run a command to its end, or keep one running.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace taskoro::testing {

struct CommandResult {
  int exitCode = -1;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
};

struct CommandOptions {
  std::string input{};             // written to the command's standard input, then closed
  std::vector<std::string> env{};  // NAME=value entries added to (or replacing) our environment
  std::string cwd{};               // working directory; empty keeps ours
  std::chrono::seconds timeout{120};
};

// Runs `argv` (looked up on PATH) to its end and collects its output.
CommandResult RunCommand(const std::vector<std::string>& argv, const CommandOptions& options = {});

// A process that runs in the background with its output going to files; killed on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& stdoutPath, const std::string& stderrPath,
               const std::vector<int>& inheritFds = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status once the process ended within `timeout`, otherwise nullopt.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The environment of this process with `overrides` (NAME=value) applied.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides);

}  // namespace taskoro::testing
