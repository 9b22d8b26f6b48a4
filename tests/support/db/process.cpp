#include "tests/support/db/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "shared/util/util.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::testing::db {
namespace {

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void execChild(const std::vector<std::string>& argv, const std::string& logPath,
                            std::optional<RunAs> runAs, int deathSignal, pid_t parent) {
  if (runAs) {
    if (setgroups(0, nullptr) != 0 || setgid(runAs->gid) != 0 || setuid(runAs->uid) != 0)
      _exit(126);
  }
  // Set after the change of account, which would clear it.
  if (deathSignal != 0) {
    prctl(PR_SET_PDEATHSIG, deathSignal);
    if (getppid() != parent) _exit(126);
  }
  const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null < 0) _exit(126);
  dup2(null, 0);
  dup2(log, 1);
  dup2(log, 2);
  // Nothing else of ours stays open in a server that may outlive us: not an administrator's
  // connection, nor what CTest handed down.
  close_range(3, ~0U, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

constexpr const char* kScratchPrefix = "taskoro-test-db-";
constexpr auto kForeignStopLimit = std::chrono::seconds(10);

// Gone, or a zombie: the parent that started it has ended, and its new parent need not reap it.
bool endedForeign(pid_t pid) {
  auto stat = util::LoadDataFrom(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  // The state follows the name, which may itself hold parentheses.
  const auto nameEnd = stat->rfind(')');
  return nameEnd == std::string::npos || stat->compare(nameEnd + 2, 1, "Z") == 0;
}

// Folders left by test binaries that were killed: named after a process that is gone.
void removeAbandonedScratch() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with(kScratchPrefix)) continue;
    const pid_t owner = std::atoi(name.c_str() + std::strlen(kScratchPrefix));
    if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }
}

struct Scratch {
  std::string path;
  Scratch() {
    removeAbandonedScratch();
    std::string templ = fmt::format("/tmp/{}{}-XXXXXX", kScratchPrefix, getpid());
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    path = templ;
    // Servers running under another account must reach their folders below.
    chmod(path.c_str(), 0755);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

util::Result<std::optional<RunAs>> PostgresAccount() {
  if (geteuid() != 0) return std::nullopt;
  for (const char* name : {"postgres", "nobody"}) {
    if (const passwd* pw = getpwnam(name)) return RunAs{pw->pw_uid, pw->pw_gid};
  }
  return util::Fail("running as root and no account postgres or nobody to run PostgreSQL as");
}

util::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& logPath,
                          std::optional<RunAs> runAs, int deathSignal) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return util::Fail(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) execChild(argv, logPath, runAs, deathSignal, parent);
  return pid;
}

util::Result<void> Run(const std::vector<std::string>& argv, const std::string& logPath,
                       std::optional<RunAs> runAs) {
  auto pid = Spawn(argv, logPath, runAs);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return util::Fail(fmt::format("{} failed: {}", argv[0], LogTail(logPath)));
  }
  return {};
}

void StopProcess(pid_t pid, int signal) {
  kill(pid, signal);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool Exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

void StopForeignProcess(pid_t pid, int signal, const std::string& marker) {
  if (pid <= 0) return;
  auto command = util::LoadDataFrom(fmt::format("/proc/{}/cmdline", pid));
  if (!command) return;
  std::replace(command->begin(), command->end(), '\0', ' ');
  if (command->find(marker) == std::string::npos) return;
  for (const int sig : {signal, SIGKILL}) {
    kill(pid, sig);
    if (WaitUntil([&] { return endedForeign(pid); }, kForeignStopLimit)) return;
  }
}

std::string LogTail(const std::string& path) {
  auto text = util::LoadDataFrom(path);
  if (!text) return "(no log)";
  constexpr std::size_t kTail = 2000;
  return text->size() > kTail ? text->substr(text->size() - kTail) : *text;
}

const std::string& ScratchDir() {
  static const Scratch scratch;
  return scratch.path;
}

}  // namespace taskoro::testing::db
