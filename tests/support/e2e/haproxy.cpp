#include "tests/support/e2e/haproxy.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/e2e/daemon.hpp"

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
    while (!PortListened(port)) {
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
