#pragma once
// Helpers shared by the server tests: temporary directories, host keys, waiting for a condition
// and counting what the process holds open.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace taskoro::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "taskoro-server-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes a private key with ssh-keygen; `options` selects type, format and passphrase.
inline std::string MakeKey(const TempDir& dir, const std::string& name,
                           const std::string& options) {
  auto path = (dir.Path() / name).string();
  auto cmd = "ssh-keygen -q " + options + " -C test -f " + path + " </dev/null >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  return path;
}

// Polls `done` until it holds or `limit` has passed; returns whether it held.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Open descriptors (the one used to count included) and threads of this process.
inline int OpenFds() { return CountEntries("/proc/self/fd"); }
inline int Threads() { return CountEntries("/proc/self/task"); }
// Threads of this process other than the engine's loops and workers, which stay for the next
// connections.
inline int ThreadsBesidesEngine() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name != "worker" && name != "loop";
  }
  return n;
}

}  // namespace taskoro::testing
