#pragma once
// What a process holds, read from /proc: descriptors and threads, of this process or a child.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

namespace taskoro::testing {

// Open descriptors of process `pid`; of this process, the one used to count them not included.
std::size_t OpenFds(pid_t pid = ::getpid());
// Threads of process `pid`, and their names.
std::size_t Threads(pid_t pid = ::getpid());
std::vector<std::string> ThreadNames(pid_t pid = ::getpid());
// Threads of process `pid` other than the engine's event loops and workers, which stay for the
// next connections.
std::size_t ThreadsBesidesEngine(pid_t pid = ::getpid());

}  // namespace taskoro::testing
