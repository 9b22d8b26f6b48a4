/*
 * Runs the daemon binary as a ChildProcess whose standard output and error are appended to files
 * in the work folder. Every log query rereads the whole standard error file and parses it with
 * JsonLines, so each poll sees the log from its first line. WaitForLog, WaitForMessage and Count
 * build on LogLines, and WaitUntilServing adds a check of the process's caught-signal mask. Stop
 * sends SIGTERM and then waits on the same ChildProcess.
 */
#include "tests/support/e2e/daemon.hpp"

#include <signal.h>

#include <algorithm>
#include <sstream>

#include "tests/support/files.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::testing {
namespace {

// Whether process `pid` has a handler for `sig` (the SigCgt mask of its status).
bool catches(pid_t pid, int sig) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) {
      // SigCgt is a hex mask in which bit sig-1 stands for signal sig; stoull skips the tab after
      // the prefix. For example, with "SigCgt:\t0000000000004000" and SIGTERM (15), 0x4000 >> 14 &
      // 1 gives 1.
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
    }
  }
  // A status without a SigCgt line counts as not catching.
  return false;
}

}  // namespace

std::string DaemonBinary() { return TASKORO_DAEMON_PATH; }
std::string SourceDir() { return TASKORO_SOURCE_DIR; }

std::string StarterPortEntry(int fd) {
  return "SERVER_STARTER_PORT=127.0.0.1:" + std::to_string(PortOf(fd)) + "=" + std::to_string(fd);
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions yields a discarded value on bad input; this check rejects it, and
    // it also rejects arrays and scalars.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object()) lines.push_back(std::move(parsed));
  }
  return lines;
}

Daemon::Daemon(const std::string& workDir, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::vector<int>& inheritFds)
    : stdoutPath_(workDir + "/daemon.out"), stderrPath_(workDir + "/daemon.err") {
  std::vector<std::string> argv{DaemonBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Truncate the files of an earlier daemon in the same folder.
  WriteFile(stdoutPath_, "");
  WriteFile(stderrPath_, "");
  process_ = std::make_unique<ChildProcess>(argv, MergedEnvironment(env), stdoutPath_, stderrPath_,
                                            inheritFds);
}

std::vector<nlohmann::json> Daemon::LogLines() const { return JsonLines(Stderr()); }

std::optional<nlohmann::json> Daemon::WaitForLog(
    const std::function<bool(const nlohmann::json&)>& match,
    std::chrono::milliseconds timeout) const {
  std::optional<nlohmann::json> found;
  WaitUntil(
      [&] {
        // The whole log is reread on every poll, so the first matching line in file order wins,
        // even one written before this call.
        for (auto& line : LogLines()) {
          if (!match(line)) continue;
          found = std::move(line);
          return true;
        }
        return false;
      },
      timeout);
  // The result stays nullopt when no line matched before the timeout.
  return found;
}

std::optional<nlohmann::json> Daemon::WaitForMessage(const std::string& msg,
                                                     std::chrono::milliseconds timeout) const {
  return WaitForLog([&](const nlohmann::json& line) { return line.value("msg", "") == msg; },
                    timeout);
}

std::size_t Daemon::Count(const std::string& msg) const {
  // The count covers the log written so far and does not wait.
  const auto lines = LogLines();
  return static_cast<std::size_t>(std::ranges::count_if(
      lines, [&](const nlohmann::json& line) { return line.value("msg", "") == msg; }));
}

bool Daemon::WaitUntilServing(std::chrono::milliseconds timeout) {
  const auto started = [](const nlohmann::json& line) {
    return line.value("msg", "").starts_with("Start server on port: ");
  };
  return WaitUntil(
             [&] {
               const auto lines = LogLines();
               // An exited process ends the wait early, and the Running check after WaitUntil then
               // turns that into false.
               return !process_->Running() ||
                      (std::ranges::any_of(lines, started) && catches(process_->Pid(), SIGTERM));
             },
             timeout) &&
         process_->Running();
}

std::string Daemon::Stdout() const { return ReadFile(stdoutPath_); }
std::string Daemon::Stderr() const { return ReadFile(stderrPath_); }

std::optional<int> Daemon::Stop(std::chrono::milliseconds timeout) {
  // An already exited process gets no signal; Wait then returns its cached status.
  if (process_->Running()) process_->Signal(SIGTERM);
  return process_->Wait(timeout);
}

}  // namespace taskoro::testing
