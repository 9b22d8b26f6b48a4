#include "tests/support/e2e/daemon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace taskoro::testing {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

std::string DaemonBinary() { return TASKORO_DAEMON_PATH; }
std::string SourceDir() { return TASKORO_SOURCE_DIR; }

int FreeTcpPort() {
  // Below the kernel's range of ephemeral ports (32768 and up here): a number from there could
  // become the local port of one of the many client connections the tests make before the
  // daemon binds it. Remembering the last one keeps two calls in one test apart.
  static std::atomic<int> last{0};
  thread_local std::mt19937 engine(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (;;) {
    const int port = pick(engine);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free && port != last.exchange(port)) return port;
  }
}

bool PortAccepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool PortListened(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  const bool taken =
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

int ListenTcp(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

Daemon::Daemon(const std::string& workDir, const std::vector<std::string>& args,
               const std::vector<std::string>& env, int sshPort, const std::vector<int>& inheritFds)
    : stdoutPath_(workDir + "/daemon.out"), stderrPath_(workDir + "/daemon.err") {
  std::vector<std::string> argv{DaemonBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Truncate the files of an earlier daemon in the same folder.
  std::ofstream(stdoutPath_, std::ios::trunc);
  std::ofstream(stderrPath_, std::ios::trunc);
  process_ = std::make_unique<ChildProcess>(argv, MergedEnvironment(env), stdoutPath_, stderrPath_,
                                            inheritFds);
  if (sshPort == 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!PortAccepts(sshPort) && process_->Running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<nlohmann::json> Daemon::LogLines() const {
  std::vector<nlohmann::json> lines;
  std::istringstream in(readFile(stderrPath_));
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object()) lines.push_back(std::move(parsed));
  }
  return lines;
}

std::optional<nlohmann::json> Daemon::WaitForLog(
    const std::function<bool(const nlohmann::json&)>& match,
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& line : LogLines()) {
      if (match(line)) return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::optional<nlohmann::json> Daemon::WaitForMessage(const std::string& msg,
                                                     std::chrono::milliseconds timeout) const {
  return WaitForLog([&](const nlohmann::json& line) { return line.value("msg", "") == msg; },
                    timeout);
}

bool Daemon::WaitForStartProbe() const {
  return WaitForLog([](const nlohmann::json& line) {
           const std::string msg = line.value("msg", "");
           return msg.starts_with("Handshaking was terminated: ") ||
                  msg.starts_with("Error on handshaking: ");
         })
      .has_value();
}

std::string Daemon::Stdout() const { return readFile(stdoutPath_); }
std::string Daemon::Stderr() const { return readFile(stderrPath_); }

std::optional<int> Daemon::Stop(std::chrono::milliseconds timeout) {
  if (process_->Running()) process_->Signal(SIGTERM);
  return process_->Wait(timeout);
}

}  // namespace taskoro::testing
