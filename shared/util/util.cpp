/*
 * LoadDataFrom reads a file whole, and parseYaml turns that text into a YAML node, reporting
 * yaml-cpp exceptions as Error values.
 */
#include "shared/util/util.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shared/util/unique_fd.hpp"

namespace taskoro::util {

Result<std::string> LoadDataFrom(const std::string& filePath) {
  struct stat info {};
  // Any stat failure, whatever its errno, gets this one message.
  if (::stat(filePath.c_str(), &info) != 0) {
    return Fail(fmt::format("cannot read from file: '{}' because it does not exist", filePath));
  }
  UniqueFd file(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return std::unexpected(Error::Errno("open " + filePath, errno));
  std::string data;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
    // A read of zero bytes marks the end of the file.
    if (n == 0) return data;
    if (n < 0) {
      // A read cut short by a signal is simply retried.
      if (errno == EINTR) continue;
      return std::unexpected(Error::Errno("read " + filePath, errno));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<YAML::Node> parseYaml(const std::string& data) {
  try {
    // yaml-cpp reports bad input by throwing, and the exception is caught and returned as an
    // Error.
    return YAML::Load(data);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace taskoro::util
