// Several sessions on one connection, as connection sharing uses them: OpenSSH's ControlMaster
// and asyncssh's processes side by side, the cap on open sessions, and refusals that leave the
// shared connection usable while the client's input is still on its way.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/client_scripts.hpp"

namespace taskoro::testing {
namespace {

constexpr const char* kUploadPack = "git-upload-pack '/PROJ/repo.git'";
constexpr const char* kMissing = "git-upload-pack '/PROJ/missing.git'";
constexpr int kMaxSessions = 10;

std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

class SessionsTest : public ClientScriptsTest {
 protected:
  void SetUp() override { StartWorld(nullptr, false, {"--debug"}); }
};

// One OpenSSH master connection carries the sessions of every later ssh and git of the user.
class ControlMasterTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    socket_ = Work("master.sock");
    auto argv = SshCommand(port_, World::kSpace, world_->Alice().privatePath);
    argv.insert(argv.end() - 1, {"-o", "ControlMaster=yes", "-o", "ControlPath=" + socket_, "-N"});
    master_ = std::make_unique<BackgroundClient>(argv, std::vector<std::string>{}, Work("master"));
    ASSERT_TRUE(
        WaitUntil([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(20)))
        << master_->Err();
  }

  // The master ends first: a stop waits for every connection, idle ones too.
  void TearDown() override {
    master_.reset();
    SessionsTest::TearDown();
  }

  // ssh through the master: no login of its own.
  std::vector<std::string> Through(const std::string& command) const {
    auto argv = SshCommand(port_, World::kSpace, world_->Alice().privatePath);
    argv.insert(argv.end() - 1, {"-o", "ControlMaster=no", "-o", "ControlPath=" + socket_});
    argv.push_back(command);
    return argv;
  }
  // A git-upload-pack through the master that waits for its client's wants.
  std::unique_ptr<BackgroundClient> Hold(const std::string& name) {
    auto held = std::make_unique<BackgroundClient>(Through(kUploadPack), std::vector<std::string>{},
                                                   Work(name));
    EXPECT_TRUE(held->WaitForOut("refs/heads/main", std::chrono::seconds(20)))
        << name << ": " << held->Err();
    return held;
  }
  // git ls-remote through the master.
  CommandResult ListRemote() {
    const std::string sshCommand = GitSshCommand(world_->Alice().privatePath) +
                                   " -o ControlMaster=no -o ControlPath=" + socket_;
    return RunCommand({"git", "ls-remote", Url("/PROJ/repo.git")},
                      {.env = {"GIT_SSH_COMMAND=" + sshCommand, "GIT_TERMINAL_PROMPT=0"}});
  }

  std::string socket_;
  std::unique_ptr<BackgroundClient> master_;
};

TEST_F(ControlMasterTest, GitCommandsRunSideBySideUpToTheSessionCap) {
  auto first = Hold("held-0");
  const auto listed = ListRemote();
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("refs/heads/main"), std::string::npos) << listed.out;
  EXPECT_FALSE(first->Wait(std::chrono::milliseconds(0)).has_value()) << "still running";

  std::vector<std::unique_ptr<BackgroundClient>> held;
  held.push_back(std::move(first));
  for (int i = 1; i < kMaxSessions; ++i) held.push_back(Hold("held-" + std::to_string(i)));
  const auto beyond = RunCommand(Through(kUploadPack), {.timeout = std::chrono::seconds(20)});
  EXPECT_NE(beyond.exitCode, 0);
  EXPECT_NE(beyond.err.find("Session open refused by peer"), std::string::npos) << beyond.err;
  EXPECT_TRUE(daemon_->WaitForLog([](const nlohmann::json& line) {
    return line.value("msg", "").starts_with("refused a channel beyond --max-sessions 10");
  })) << daemon_->Stderr();
  for (auto& h : held) EXPECT_FALSE(h->Wait(std::chrono::milliseconds(0)).has_value());

  // A place freed is a place taken again.
  ReleaseHeldGit(*held.back());
  held.pop_back();
  const auto again = ListRemote();
  EXPECT_EQ(again.exitCode, 0) << again.err;
  for (auto& h : held) ReleaseHeldGit(*h);
}

TEST_F(SessionsTest, AsyncsshRunsASecondCommandBesideABusyOne) {
  const auto run = RunScript("asyncssh_sessions.py", {std::to_string(port_), World::kSpace,
                                                      "side-by-side", kUploadPack, kUploadPack});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto lines = jsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_EQ(lines[0]["exit_status"], 0) << run.out;
  EXPECT_EQ(lines[0]["held_still_running"], true) << run.out;
}

// Clients write their input right after the exec reply; a refusal must still reach them, and
// their data must meet an open channel rather than end the connection they share.
TEST_F(SessionsTest, RefusalsWithInputReturnTheirMessageOnOneConnection) {
  constexpr int kRuns = 20;
  const auto run = RunScript("asyncssh_sessions.py", {std::to_string(port_), World::kSpace,
                                                      "refusals", std::to_string(kRuns), kMissing});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto lines = jsonLines(run.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRuns)) << run.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(lines[i].contains("error")) << lines[i].dump();
    EXPECT_EQ(lines[i].value("exit_status", -1), 1) << lines[i].dump();
    EXPECT_EQ(lines[i].value("stderr", ""), std::string(kNotFound) + "\r\n");
  }
}

// Input that crosses the server's close (sent before the client read it) is dropped: the
// connection and its other sessions go on.
TEST_F(SessionsTest, InputCrossingTheCloseLeavesTheConnectionUp) {
  const auto run = RunScript("asyncssh_sessions.py",
                             {std::to_string(port_), World::kSpace, "late-input", kMissing});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto lines = jsonLines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  for (const auto& line : lines) {
    EXPECT_FALSE(line.contains("error")) << line.dump();
    EXPECT_EQ(line.value("stderr", ""), std::string(kNotFound) + "\r\n") << line.dump();
  }
}

}  // namespace
}  // namespace taskoro::testing
