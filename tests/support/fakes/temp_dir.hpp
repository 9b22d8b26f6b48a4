#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it when
// the test is done.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace taskoro::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "taskoro-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& Path() const { return path_; }

  // Writes `content` to `name` below the directory (making its parents); `executable` adds the
  // owner's execute permission.
  std::filesystem::path Write(const std::string& name, const std::string& content,
                              bool executable = false) const {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    if (executable) {
      std::filesystem::permissions(file, std::filesystem::perms::owner_exec,
                                   std::filesystem::perm_options::add);
    }
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace taskoro::testing
