/*
 * Creates a uniquely named folder under the system temporary folder with mkdtemp and throws when
 * that fails. The destructor removes the folder with its contents and ignores errors. Write goes
 * through WriteFile, so a failed write throws too.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "tests/support/files.hpp"

namespace taskoro::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "taskoro-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // mkdtemp fills in the XXXXXX in place, so the exception names the pattern together with
    // errno.
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& content,
                                     bool executable) const {
  const auto file = path_ / name;
  // This may throw std::filesystem::filesystem_error, for example when a parent path is an
  // existing file.
  std::filesystem::create_directories(file.parent_path());
  WriteFile(file.string(), content);
  if (executable) {
    std::filesystem::permissions(file, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
  }
  return file;
}

}  // namespace taskoro::testing
