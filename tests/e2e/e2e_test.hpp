#pragma once
// The fixture of the end-to-end tests: a world, a daemon serving it, and client helpers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/world.hpp"
#include "tests/support/e2e/daemon.hpp"
#include "tests/support/e2e/keys.hpp"
#include "tests/support/e2e/process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process_figures.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::testing {

// What alice sees on logging in with plain ssh: the shell handler's greeting.
inline constexpr const char* kGreeting =
    "Hi alice! You've successfully authenticated, but Taskoro does not provide shell access.\r\n";

// What the daemon tells a client whose git request it refuses.
inline constexpr const char* kNotAllowed = "ERROR: Not allowed command.";
inline constexpr const char* kNotFound = "ERROR: Repository not found.";
inline constexpr const char* kNoPermission = "ERROR: No permission to access repository.";

// The threads of the monitoring endpoint: one accepts, two answer, whatever the number of cores.
inline constexpr int kMonitorThreads = 3;

// One of World's users, by the accessor of their key.
using KeyOf = const KeyPair& (World::*)() const;

class DaemonTest : public ::testing::Test {
 protected:
  // Builds the world on `db` (SQLite when null) and starts a daemon on it.
  void StartWorld(std::unique_ptr<WorldDatabase> db = nullptr, bool enterprise = false,
                  const std::vector<std::string>& extraOptions = {});
  // Starts a daemon on the world and waits until it serves. It gets its SSH socket bound already,
  // as from a supervisor: a port number picked here and bound by the daemon later could be taken
  // in between by a client of another test. `env` holds NAME=value entries for its environment;
  // `monitorPort` 0 guesses a free one.
  void StartDaemon(const std::vector<std::string>& extraOptions = {},
                   const std::vector<std::string>& env = {}, int monitorPort = 0);
  void TearDown() override;
  // Waits until the daemon's monitoring endpoint serves: its port bound and its threads running.
  // Until then the daemon is still starting, so a test that counts its threads or descriptors
  // takes its baseline after this.
  void WaitForMonitor() const;

  // ssh with `key` as `user`, running `command` (none: a shell request).
  CommandResult Ssh(const KeyPair& key, const std::string& user,
                    const std::vector<std::string>& command = {},
                    const std::vector<std::string>& sshOptions = {});
  // git with the ssh command of `key`, in `cwd` when given.
  CommandResult Git(const KeyPair& key, const std::vector<std::string>& args,
                    const std::string& cwd = "");
  std::string Url(const std::string& path, const std::string& user = World::kSpace) const;
  // A path named `name` in the world's folder, for the clients' work trees.
  std::string Work(const std::string& name) const;
  // The log lines whose "msg" is `msg`.
  std::vector<nlohmann::json> Lines(const std::string& msg) const;
  // The log lines whose "msg" is `msg` once there are at least `count` of them, or what there is
  // when `timeout` has passed.
  std::vector<nlohmann::json> WaitForLines(
      const std::string& msg, std::size_t count,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The NAME=value entries with which git logs in with `key`.
  std::vector<std::string> GitEnv(const KeyPair& key) const;

  std::unique_ptr<World> world_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
  int monitorPort_ = 0;
};

// A client running in the background in a process group of its own, its standard input a pipe
// held open until CloseInput(), its output kept in files; the group is killed on destruction.
class BackgroundClient {
 public:
  BackgroundClient(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outputPrefix);
  ~BackgroundClient();
  BackgroundClient(const BackgroundClient&) = delete;
  BackgroundClient& operator=(const BackgroundClient&) = delete;

  pid_t Pid() const { return pid_; }
  // Writes `data` to the client's standard input; false when that failed.
  bool Write(const std::string& data);
  void CloseInput();
  void SignalGroup(int sig) const;
  // The exit status once the client ended within `timeout` (128 + signal when killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Out() const;
  std::string Err() const;
  // Whether `text` shows up in the client's standard output (or error) within `timeout`.
  bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string outPath_;
  std::string errPath_;
  std::optional<int> status_;
};

// Ends a client that holds a git-upload-pack waiting for its wants: a flush packet tells git
// that the client wants nothing, and git exits; expects the client to end with status 0.
void ReleaseHeldGit(BackgroundClient& held);

// ssh logins that stop in the middle: the client's copy of a key is protected by a passphrase
// that the test holds back, so after the key exchange and the server's acceptance of the key
// offer each client waits until Release().
class HeldLogins {
 public:
  HeldLogins(const std::string& dir, const KeyPair& key);
  // A client that logs in as `user` on 127.0.0.1:`port` and stops as described.
  std::unique_ptr<BackgroundClient> Start(int port, const std::string& user);
  // How many clients are waiting for their passphrase.
  std::size_t Waiting() const;
  void Release() const;

 private:
  std::string dir_;
  std::string key_;
  int started_ = 0;
};

// A TCP connection to 127.0.0.1:`port` from the loopback address `source`; -1 when it failed.
int ConnectFrom(const std::string& source, int port);

// Whether the peer closed `fd` within `timeout`; what it sent before (its banner) is skipped.
bool ClosedByPeer(int fd, std::chrono::milliseconds timeout);

// Ids of the live (not zombie) processes whose command line contains every one of `words`.
std::vector<pid_t> ProcessesWith(const std::vector<std::string>& words);

// Whether process `pid` is gone or a zombie.
bool ProcessGone(pid_t pid);

// A file of `bytes` random bytes at `path`.
void WriteRandomFile(const std::string& path, std::size_t bytes);

// Adds a commit with a file of `bytes` random bytes (which do not compress) to the main branch
// of the bare repository at `repoPath`, without the daemon.
void AddRandomCommit(const std::string& repoPath, std::size_t bytes);

// Commits everything in the work tree `dir` with a fixed identity.
CommandResult CommitAll(const std::string& dir, const std::string& message);

// The object name `rev` stands for in the repository at `gitDir` (a work tree or a bare one), or
// "error: " and what git said.
std::string RevParse(const std::string& gitDir, const std::string& rev);

}  // namespace taskoro::testing
