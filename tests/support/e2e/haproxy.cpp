#include "tests/support/e2e/haproxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace taskoro::testing {
namespace {

constexpr const char* kPreamble = R"(global
  maxconn 256

defaults
  mode tcp
  timeout connect 2s
  timeout client 60s
  timeout server 60s

)";

// Whether something listens on 127.0.0.1:port, found without connecting: a connection would
// reach the daemons behind the balancer and show up in their logs.
bool listened(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool taken =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

}  // namespace

HAProxy::HAProxy(const std::string& dir, const std::string& sections, const std::vector<int>& ports)
    : stderrPath_(dir + "/haproxy.err") {
  std::filesystem::create_directories(dir);
  const std::string configPath = dir + "/haproxy.cfg";
  std::ofstream(configPath) << kPreamble << sections;
  process_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"haproxy", "-db", "-f", configPath},
                                     std::vector<std::string>{}, dir + "/haproxy.out", stderrPath_);
  for (int port : ports) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listened(port)) {
      if (!process_->Running() || std::chrono::steady_clock::now() > until) {
        throw std::runtime_error("haproxy did not start: " + Stderr());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::string HAProxy::Stderr() const {
  std::ifstream in(stderrPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace taskoro::testing
