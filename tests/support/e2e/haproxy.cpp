#include "tests/support/e2e/haproxy.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "tests/support/files.hpp"

namespace taskoro::testing {
namespace {

const std::string kPreamble = R"(global
  maxconn 256

defaults
  mode tcp
  timeout connect 2s
  timeout client 60s
  timeout server 60s

)";

}  // namespace

HAProxy::HAProxy(const std::string& dir, const std::string& sections,
                 const std::vector<int>& listeningFds)
    : stderrPath_(dir + "/haproxy.err") {
  std::filesystem::create_directories(dir);
  const std::string configPath = dir + "/haproxy.cfg";
  WriteFile(configPath, kPreamble + sections);
  // The sockets take connections before haproxy runs, so nothing tells when it is ready; a
  // check of the configuration (which looks at the sockets too) catches what would stop it.
  ChildProcess check({"haproxy", "-c", "-f", configPath}, {}, dir + "/check.out",
                     dir + "/check.err", listeningFds);
  if (check.Wait(std::chrono::seconds(20)) != 0) {
    throw std::runtime_error("haproxy refused its configuration: " + ReadFile(dir + "/check.err"));
  }
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"haproxy", "-db", "-f", configPath}, std::vector<std::string>{},
      dir + "/haproxy.out", stderrPath_, listeningFds);
}

std::string HAProxy::Stderr() const { return ReadFile(stderrPath_); }

}  // namespace taskoro::testing
