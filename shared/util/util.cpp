#include "shared/util/util.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace taskoro::util {
namespace {

Error systemError(std::string_view operation, const std::string& path, int err) {
  return Error::System(
      fmt::format("{} {}: {}", operation, path, std::system_category().message(err)), err);
}

// Closes the descriptor on every way out of the read.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> LoadDataFrom(const std::string& filePath) {
  struct stat info {};
  if (::stat(filePath.c_str(), &info) != 0) {
    return Fail(fmt::format("cannot read from file: '{}' because it does not exist", filePath));
  }
  FileDescriptor file(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(systemError("open", filePath, errno));
  std::string data;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", filePath, errno));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<YAML::Node> parseYaml(const std::string& data) {
  try {
    return YAML::Load(data);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace taskoro::util
