#pragma once
// Child processes for git commands: their description, their pipes and their start, with the
// descriptor and the process itself owned so that none outlives its owner (no zombie is left).

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/util/error.hpp"
#include "shared/util/unique_fd.hpp"

namespace taskoro::sshd::handler::channel {

// What to run: the program is looked up on the daemon's PATH; `Args` starts with its name.
struct ProcessSpec {
  std::string Program;
  std::vector<std::string> Args;
  std::string Dir;               // working directory; empty keeps the daemon's
  std::vector<std::string> Env;  // "NAME=value" entries, the child's whole environment
  bool NewProcessGroup = false;  // the child leads a new process group
};

// `entries` in their order, except that an entry whose name appeared before takes the earlier
// entry's place and drops the earlier value (so appended entries override inherited ones).
std::vector<std::string> mergeEnv(const std::vector<std::string>& entries);

// The daemon's own environment, in its order, without the database settings (TASKORO_DB_*).
std::vector<std::string> processEnviron();

// Both ends of a pipe, closed on exec so that no other child inherits them.
struct Pipe {
  util::UniqueFd read;
  util::UniqueFd write;
};
util::Result<Pipe> makePipe();

// A started child process. Destroying it waits for the process if nobody has yet.
class ChildProcess {
 public:
  // Starts `spec` with the given descriptors as its standard input, output and error, and no
  // other descriptor of the daemon. The error carries the system's reason when the directory,
  // the program or the start itself fails.
  static util::Result<ChildProcess> Start(const ProcessSpec& spec, int stdinFd, int stdoutFd,
                                          int stderrFd);

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)), status_(other.status_) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { (void)Wait(); }

  pid_t Pid() const { return pid_; }
  // Blocks until the process has ended but leaves it unreaped, so that its id, and the id of
  // the group it leads, cannot be given to another process yet.
  void WaitUntilExited() const;
  // Waits until the process has ended, once; then answers the same result at once. The status
  // is the process's exit code, or 128 + the signal number when a signal ended it.
  util::Result<int> Wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_ = 0;
  std::optional<util::Result<int>> status_;
};

}  // namespace taskoro::sshd::handler::channel
