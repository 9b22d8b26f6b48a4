#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the
// test is done.

#include <filesystem>
#include <string>

namespace taskoro::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The path of `name` below the folder.
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // Writes `content` to `name` below the folder (making its parents); `executable` adds the
  // owner's execute permission.
  std::filesystem::path Write(const std::string& name, const std::string& content,
                              bool executable = false) const;

 private:
  std::filesystem::path path_;
};

}  // namespace taskoro::testing
