/*
 * Counts what a process holds by listing its /proc entries: descriptors under fd, and threads and
 * their comm names under task. A process that has gone yields zero or no names rather than an
 * exception.
 */
#include "tests/support/process_figures.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "tests/support/files.hpp"

namespace taskoro::testing {
namespace {

std::filesystem::path procOf(pid_t pid) { return "/proc/" + std::to_string(pid); }

// Entries of a /proc folder; 0 once the process has gone.
std::size_t entries(const std::filesystem::path& dir) {
  std::error_code gone;
  // The error_code overload leaves the iterator at its end when the folder cannot be opened, so
  // the distance is then 0.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir, gone),
                                                std::filesystem::directory_iterator()));
}

}  // namespace

std::size_t OpenFds(pid_t pid) {
  const std::size_t n = entries(procOf(pid) / "fd");
  // Listing our own fd folder takes one descriptor for the iterator, so 6 entries mean 5
  // descriptors. For another pid, that descriptor is not in its folder.
  return pid == ::getpid() && n > 0 ? n - 1 : n;
}

std::size_t Threads(pid_t pid) { return entries(procOf(pid) / "task"); }

std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code gone;
  for (const auto& task : std::filesystem::directory_iterator(procOf(pid) / "task", gone)) {
    std::string name = ReadFile((task.path() / "comm").string());
    if (name.ends_with('\n')) name.pop_back();
    names.push_back(name);
  }
  return names;
}

std::size_t ThreadsBesidesEngine(pid_t pid) {
  const auto names = ThreadNames(pid);
  // Names {main, loop, worker, worker} give 1.
  return static_cast<std::size_t>(std::ranges::count_if(
      names, [](const std::string& name) { return name != "worker" && name != "loop"; }));
}

}  // namespace taskoro::testing
