#include "tests/e2e/e2e_test.hpp"

namespace taskoro::testing {

void DaemonTest::StartWorld(std::unique_ptr<WorldDatabase> db, bool enterprise,
                            const std::vector<std::string>& extraOptions) {
  world_ = std::make_unique<World>(std::move(db), enterprise);
  StartDaemon(extraOptions);
}

void DaemonTest::StartDaemon(const std::vector<std::string>& extraOptions) {
  port_ = FreeTcpPort();
  monitorPort_ = FreeTcpPort();
  auto options = world_->DaemonOptions(port_, monitorPort_);
  options.insert(options.end(), extraOptions.begin(), extraOptions.end());
  daemon_ = std::make_unique<Daemon>(world_->Dir(), options, std::vector<std::string>{}, port_);
  ASSERT_TRUE(daemon_->Process().Running()) << daemon_->Stderr();
}

void DaemonTest::TearDown() {
  if (daemon_) {
    const auto status = daemon_->Stop();
    EXPECT_EQ(status, 0) << daemon_->Stderr();
  }
}

CommandResult DaemonTest::Ssh(const KeyPair& key, const std::string& user,
                              const std::vector<std::string>& command,
                              const std::vector<std::string>& sshOptions) {
  auto argv = SshCommand(port_, user, key.privatePath);
  argv.insert(argv.end() - 1, sshOptions.begin(), sshOptions.end());
  argv.insert(argv.end(), command.begin(), command.end());
  return RunCommand(argv);
}

CommandResult DaemonTest::Git(const KeyPair& key, const std::vector<std::string>& args,
                              const std::string& cwd) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(
      argv, {.env = {"GIT_SSH_COMMAND=" + GitSshCommand(key.privatePath), "GIT_TERMINAL_PROMPT=0"},
             .cwd = cwd});
}

std::string DaemonTest::Url(const std::string& path, const std::string& user) const {
  return GitUrl(port_, user, path);
}

std::vector<nlohmann::json> DaemonTest::Lines(const std::string& msg) const {
  std::vector<nlohmann::json> lines;
  for (auto& line : daemon_->LogLines()) {
    if (line.value("msg", "") == msg) lines.push_back(line);
  }
  return lines;
}

}  // namespace taskoro::testing
