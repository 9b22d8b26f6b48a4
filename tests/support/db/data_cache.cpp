/*
 * Keeps loaded database data folders in a shared /tmp cache. DataCacheKey hashes the server
 * program's path, size and modification time together with the inputs. CopyCachedData copies an
 * entry into place if one exists. CacheData stores a new entry by staging a copy and renaming it
 * in.
 */
#include "tests/support/db/data_cache.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "tests/support/db/process.hpp"

namespace taskoro::testing::db {
namespace {

constexpr const char* kCacheDir = "/tmp/taskoro-test-db-cache";

}  // namespace

std::string DataCacheKey(std::string_view server, const std::string& program,
                         const std::vector<std::string>& inputs) {
  struct stat st {};
  std::string material = program;
  if (stat(program.c_str(), &st) == 0) {
    // A reinstalled program changes its size or time and so the key. If stat fails, only the path
    // counts.
    material += fmt::format(" {} {}", st.st_size, st.st_mtim.tv_sec);
  }
  // The NUL separator keeps {"ab","c"} and {"a","bc"} apart.
  for (const auto& input : inputs) material += '\0' + input;
  // The result is the server name, a dash and the hash as 16 zero-padded hex digits.
  return fmt::format("{}-{:016x}", server, std::hash<std::string>{}(material));
}

util::Result<bool> CopyCachedData(const std::string& key, const std::string& target) {
  const std::string cached = std::string(kCacheDir) + "/" + key;
  // No entry is not an error: the caller builds the data itself.
  if (!std::filesystem::is_directory(cached)) return false;
  if (auto r = Run({"cp", "-a", cached, target}, ScratchDir() + "/cache-copy.log"); !r) {
    return std::unexpected(r.error());
  }
  return true;
}

void CacheData(const std::string& key, const std::string& source) {
  std::error_code ec;
  std::filesystem::create_directories(kCacheDir, ec);
  // Sets the mode regardless of umask, so other accounts can read entries.
  chmod(kCacheDir, 0755);
  // Copied to scratch space first, then renamed in one step: another binary never sees half a
  // folder, and when two make the same one at once, the first rename wins.
  const std::string staging = ScratchDir() + "/cache-staging-" + key;
  if (!Run({"cp", "-a", source, staging}, ScratchDir() + "/cache-copy.log")) {
    std::filesystem::remove_all(staging, ec);
    return;
  }
  // The rename fails when another process already filled the target, and then the staged copy is
  // dropped.
  if (std::rename(staging.c_str(), (std::string(kCacheDir) + "/" + key).c_str()) != 0) {
    std::filesystem::remove_all(staging, ec);
  }
}

}  // namespace taskoro::testing::db
