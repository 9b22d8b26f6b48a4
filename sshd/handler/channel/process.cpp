#include "sshd/handler/channel/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

extern char** environ;

namespace taskoro::sshd::handler::channel {
namespace {

// The database settings, the password among them, are the daemon's alone.
constexpr std::string_view kDatabaseVariablePrefix = "TASKORO_DB_";

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};
struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

std::vector<char*> cStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> mergeEnv(const std::vector<std::string>& entries) {
  std::vector<std::string> merged;
  std::unordered_map<std::string_view, std::size_t> indexByName;
  for (const auto& entry : entries) {
    const auto [it, fresh] = indexByName.try_emplace(envName(entry), merged.size());
    if (fresh) {
      merged.push_back(entry);
    } else {
      merged[it->second] = entry;
    }
  }
  return merged;
}

std::vector<std::string> processEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(kDatabaseVariablePrefix)) env.emplace_back(*e);
  }
  return env;
}

util::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    return std::unexpected(util::Error::Errno("pipe", err));
  }
  return Pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

util::Result<ChildProcess> ChildProcess::Start(const ProcessSpec& spec, int stdinFd, int stdoutFd,
                                               int stderrFd) {
  SpawnFileActions fa;
  posix_spawn_file_actions_adddup2(&fa.actions, stdinFd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, stdoutFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, stderrFd, STDERR_FILENO);
  // Every descriptor of the daemon is close-on-exec; this also keeps out any a library opened
  // without the flag.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);
  if (!spec.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, spec.Dir.c_str());

  // The daemon may block or ignore signals for its own handling (SIGPIPE, the stop signals);
  // the child starts with none blocked and every disposition at its default.
  SpawnAttr sa;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.NewProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);

  auto argv = cStrings(spec.Args);
  auto envp = cStrings(spec.Env);
  pid_t pid = 0;
  // glibc reports a failing chdir or exec in the child as the result of the call.
  if (const int err =
          posix_spawnp(&pid, spec.Program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
      err != 0) {
    return std::unexpected(
        util::Error::Errno(fmt::format("start {} in {}", spec.Program, spec.Dir), err));
  }
  return ChildProcess(pid);
}

void ChildProcess::WaitUntilExited() const {
  if (status_ || pid_ <= 0) return;
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

util::Result<int> ChildProcess::Wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return util::Fail("wait: no process");
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int err = errno;
    status_ = std::unexpected(util::Error::Errno("wait", err));
  } else if (WIFSIGNALED(raw)) {
    status_ = 128 + WTERMSIG(raw);
  } else {
    status_ = WEXITSTATUS(raw);
  }
  return *status_;
}

}  // namespace taskoro::sshd::handler::channel
