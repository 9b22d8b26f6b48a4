#pragma once
// Child processes and scratch space for the test database servers.

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/util/error.hpp"

namespace taskoro::testing::db {

// The account a server runs as: PostgreSQL refuses to run as root.
struct RunAs {
  uid_t uid;
  gid_t gid;
};

// The unprivileged account to run PostgreSQL as when we are root; nothing otherwise.
util::Result<std::optional<RunAs>> PostgresAccount();

// Starts `argv` with its output appended to `logPath`; the child gets `deathSignal` when this
// process ends, however it ends, or outlives it when `deathSignal` is 0.
util::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::string& logPath,
                          std::optional<RunAs> runAs = std::nullopt, int deathSignal = SIGKILL);
// Runs `argv` to its end; an error carries the end of its log.
util::Result<void> Run(const std::vector<std::string>& argv, const std::string& logPath,
                       std::optional<RunAs> runAs = std::nullopt);
// Sends `signal` and waits for the process to end.
void StopProcess(pid_t pid, int signal);
bool Exited(pid_t pid);
// Sends `signal` to a process that another one started, and waits for its end (SIGKILL after a
// while); only when its command line names `marker`, so that a reused process number is spared.
void StopForeignProcess(pid_t pid, int signal, const std::string& marker);

// The last lines of a log file, for error messages.
std::string LogTail(const std::string& path);

// The scratch directory of this test binary, removed when it ends.
const std::string& ScratchDir();

}  // namespace taskoro::testing::db
