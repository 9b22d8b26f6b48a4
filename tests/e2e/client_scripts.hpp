#pragma once
// Client scripts of tests/e2e/clients (asyncssh, pygit2) against a daemon, each with a home of
// its own that knows the daemon's host key.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_test.hpp"

namespace taskoro::testing {

// Each client script ends itself after this many seconds; the harness waits a little longer.
inline constexpr int kClientSeconds = 20;

inline std::string ClientScript(const std::string& name) {
  return SourceDir() + "/tests/e2e/clients/" + name;
}

class ClientScriptsTest : public DaemonTest {
 protected:
  // The environment of a client script logging in with alice's key; its HOME holds the
  // daemon's host key (`hostKey`'s public half) as the one known host.
  std::vector<std::string> ScriptEnv(const std::string& hostKey,
                                     const std::vector<std::string>& more = {},
                                     int seconds = kClientSeconds) const {
    const std::string home = Work("script-home");
    std::filesystem::create_directories(home + "/.ssh");
    WriteFile(home + "/.ssh/known_hosts",
              "[127.0.0.1]:" + std::to_string(port_) + " " + ReadFile(hostKey + ".pub"));
    std::vector<std::string> env{"HOME=" + home, "TASKORO_TEST_KEY=" + world_->Alice().privatePath,
                                 "TASKORO_TEST_TIMEOUT=" + std::to_string(seconds),
                                 "GIT_TERMINAL_PROMPT=0"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  // pygit2_client.py with `args`, trusting `hostKey`.
  CommandResult Pygit2(const std::string& hostKey, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", ClientScript("pygit2_client.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(
        argv, {.env = ScriptEnv(hostKey), .timeout = std::chrono::seconds(kClientSeconds + 10)});
  }
  // A client script run to its end, with the harness's time-out a little beyond its own.
  CommandResult RunScript(const std::string& name, const std::vector<std::string>& args,
                          int seconds = kClientSeconds) {
    std::vector<std::string> argv{"/usr/bin/python3", ClientScript(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, {.env = ScriptEnv(world_->HostKey(), {}, seconds),
                             .timeout = std::chrono::seconds(seconds + 10)});
  }
};

}  // namespace taskoro::testing
