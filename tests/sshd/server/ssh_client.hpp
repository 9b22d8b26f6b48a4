#pragma once
// The real OpenSSH client, run against a server on 127.0.0.1 from the tests.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/sshd/server/test_support.hpp"

namespace taskoro::testing {

struct SshResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `ssh` for 127.0.0.1:`port` with `identity` as its only key, without any user configuration.
inline std::string SshCommand(std::uint16_t port, const std::string& identity,
                              const std::string& options = "") {
  return "ssh -F /dev/null -p " + std::to_string(port) + " -i " + identity +
         " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no"
         " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=20 " +
         options + " space@127.0.0.1";
}

// Runs `ssh remoteCommand` to its end with no input.
inline SshResult RunSsh(const TempDir& dir, const std::string& ssh, const std::string& remote) {
  static int runs = 0;
  auto out = (dir.Path() / ("out" + std::to_string(++runs))).string();
  auto err = out + ".err";
  int status = std::system((ssh + " '" + remote + "' </dev/null >" + out + " 2>" + err).c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
}

// A client running in the background until it ends by itself; Wait collects its status.
class BackgroundSsh {
 public:
  BackgroundSsh(const std::string& ssh, const std::string& remote) {
    pid_ = ::fork();
    if (pid_ == 0) {
      auto line = ssh + " '" + remote + "' </dev/null >/dev/null 2>&1";
      ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~BackgroundSsh() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace taskoro::testing
