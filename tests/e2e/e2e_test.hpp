#pragma once
// The fixture of the end-to-end tests: a world, a daemon serving it, and client helpers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/world.hpp"
#include "tests/support/e2e/daemon.hpp"
#include "tests/support/e2e/keys.hpp"
#include "tests/support/e2e/process.hpp"

namespace taskoro::testing {

class DaemonTest : public ::testing::Test {
 protected:
  // Builds the world on `db` (SQLite when null) and starts a daemon on it.
  void StartWorld(std::unique_ptr<WorldDatabase> db = nullptr, bool enterprise = false,
                  const std::vector<std::string>& extraOptions = {});
  void StartDaemon(const std::vector<std::string>& extraOptions = {});
  void TearDown() override;

  // ssh with `key` as `user`, running `command` (none: a shell request).
  CommandResult Ssh(const KeyPair& key, const std::string& user,
                    const std::vector<std::string>& command = {},
                    const std::vector<std::string>& sshOptions = {});
  // git with the ssh command of `key`, in `cwd` when given.
  CommandResult Git(const KeyPair& key, const std::vector<std::string>& args,
                    const std::string& cwd = "");
  std::string Url(const std::string& path, const std::string& user = World::kSpace) const;
  // The log lines whose "msg" is `msg`.
  std::vector<nlohmann::json> Lines(const std::string& msg) const;

  std::unique_ptr<World> world_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
  int monitorPort_ = 0;
};

}  // namespace taskoro::testing
