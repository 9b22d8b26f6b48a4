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

// A TCP port on 127.0.0.1 that nobody listened on a moment ago.
int FreeTcpPort();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(int port);

// Whether something listens on 127.0.0.1:port, found without connecting to it (a connection
// would reach whatever is behind a balancer listening there).
bool PortListened(int port);

// A listening TCP socket on 127.0.0.1 at a port of the kernel's choice, as a supervisor holds
// it; `port` becomes that port.
int ListenTcp(int& port);

class Daemon {
 public:
  // Starts the daemon binary with `args` (options) and `env` (NAME=value overrides) in
  // `workDir`, where its standard output and error files are kept. When `sshPort` is not 0 it
  // waits until that port accepts connections.
  Daemon(const std::string& workDir, const std::vector<std::string>& args,
         const std::vector<std::string>& env = {}, int sshPort = 0,
         const std::vector<int>& inheritFds = {});

  ChildProcess& Process() { return *process_; }
  // Every JSON line written to standard error so far; lines that are not JSON are skipped.
  std::vector<nlohmann::json> LogLines() const;
  // Waits until a log line satisfies `match`; returns it.
  std::optional<nlohmann::json> WaitForLog(
      const std::function<bool(const nlohmann::json&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::optional<nlohmann::json> WaitForMessage(
      const std::string& msg, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Whether the connection with which the start waited for the port (closed at once) has been
  // seen to end, so that it counts among no test's connections.
  bool WaitForStartProbe() const;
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
