/*
 * Spawns commands with posix_spawnp in two modes. RunCommand connects all three standard streams
 * to pipes, then feeds input and drains both outputs in a single poll loop until both outputs
 * close or the deadline passes; after that it reaps the child. ChildProcess reads standard input
 * from /dev/null, appends its outputs to files, and caches the decoded exit status in status_, so
 * Wait and Running keep returning it after the first reap. Both build argv and envp with cStrings,
 * whose pointers stay valid only while the string vectors they point into live.
 */
#include "tests/support/e2e/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/wait.hpp"

extern char** environ;

namespace taskoro::testing {
namespace {

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a child killed by SIGKILL (9) reports 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> result;
  // The pointers point into `strings`, which must outlive every use of the result.
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& entry : overrides) {
    // The name keeps its '=', so overriding "PATH=..." does not remove an entry named PATHEXT.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  return env;
}

CommandResult RunCommand(const std::vector<std::string>& argvIn, const CommandOptions& options) {
  int in[2], out[2], err[2];
  // With close-on-exec set, the parent's ends do not leak into the child; adddup2 clears the flag
  // on the copies at 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> argv = argvIn;
  std::vector<std::string> env = MergedEnvironment(options.env);
  auto cArgv = cStrings(argv);
  auto cEnv = cStrings(env);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, cArgv.data(), cEnv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends here, so reads see EOF once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  CommandResult result;
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    // When the spawn fails, exitCode stays -1 and err holds the reason.
    result.err = std::strerror(spawned);
    return result;
  }

  // Feed the input and drain both outputs together so that no pipe fills up.
  setNonBlocking(in[1]);
  std::size_t written = 0;
  int inFd = in[1];
  if (options.input.empty()) {
    // With no input, standard input closes at once so the child reads EOF.
    close(inFd);
    inFd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int openOutputs = 2;
  while (openOutputs > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    // The 200 ms cap lets the loop check the deadline even when the child is silent. The third
    // entry is polled only while input is still open.
    if (poll(fds, inFd >= 0 ? 3 : 2, 200) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --openOutputs;
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(inFd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A write error other than EAGAIN drops the rest of the input, which then closes standard
      // input.
      if (n < 0 && errno != EAGAIN) written = options.input.size();
      if (written == options.input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (out[0] >= 0) close(out[0]);
  if (err[0] >= 0) close(err[0]);
  // Outputs still open means the deadline passed, so the child is killed before it is reaped; its
  // exitCode is then 137.
  if (openOutputs > 0) kill(pid, SIGKILL);  // timed out
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = decodeStatus(status);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argvIn,
                           const std::vector<std::string>& envIn, const std::string& stdoutPath,
                           const std::string& stderrPath, const std::vector<int>& inheritFds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads EOF, and the outputs append so earlier content is kept.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // Descriptors handed down keep their numbers; dup2 onto itself clears close-on-exec.
  for (int fd : inheritFds) posix_spawn_file_actions_adddup2(&actions, fd, fd);
  std::vector<std::string> argv = argvIn;
  std::vector<std::string> env = envIn;
  auto cArgv = cStrings(argv);
  auto cEnv = cStrings(env);
  const int spawned =
      posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, cArgv.data(), cEnv.data());
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn throws, so a constructed object always has a valid pid_.
  if (spawned != 0)
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(spawned));
}

ChildProcess::~ChildProcess() {
  // A child that was already reaped is not signalled; this also keeps the kill from hitting its
  // old pid.
  if (!Running()) return;
  kill(pid_, SIGKILL);
  Wait(std::chrono::seconds(10));
}

void ChildProcess::Signal(int sig) const { kill(pid_, sig); }

// The zero-timeout Wait also reaps a child that has exited and caches its status.
bool ChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (!status_) {
    // Once status_ is set, later calls return it without waiting again.
    if (const auto status = WaitForExit(pid_, timeout)) status_ = decodeStatus(*status);
  }
  return status_;
}

}  // namespace taskoro::testing
