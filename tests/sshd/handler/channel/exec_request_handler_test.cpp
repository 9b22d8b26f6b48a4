/*
 * Runs the hosted and enterprise exec handlers end to end through Serving. A shell script first on
 * PATH acts as git-shell and writes its working directory, its arguments and its environment to
 * the data stream. The fixture builds a temp root with SPACE/PROJ/repo.git for hosted and
 * PROJ/repo.git for enterprise, makes the repository and membership mocks succeed, and fills in
 * the session permissions. Tests read the returned RequestRecord, the fake channel's outputs and
 * its event journal, and the logged AUDITLOG entry. A test that serves several requests calls
 * NewChannel between them, because each fake channel records the events of one request.
 */
#include "sshd/handler/channel/exec_request_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sshd/handler/channel/access_limiter.hpp"
#include "sshd/handler/channel/enterprise_exec_request_handler.hpp"
#include "sshd/handler/channel/git_command.hpp"
#include "sshd/handler/permissions.hpp"
#include "sshd/support/logging_channel.hpp"
#include "tests/support/fakes/fake_scheduler.hpp"
#include "tests/support/fakes/fake_ssh_channel.hpp"
#include "tests/support/fakes/fake_ssh_request.hpp"
#include "tests/support/fakes/mock_repositories.hpp"
#include "tests/support/fakes/serve_and_wait.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::sshd::handler::channel {
namespace {

using server::RequestOutcome;
using server::RequestRecord;
using taskoro::testing::FakeScheduler;
using taskoro::testing::FakeSshChannel;
using taskoro::testing::FakeSshRequest;
using taskoro::testing::MockGitRepositoryRepository;
using taskoro::testing::MockProjectUserRepository;
using taskoro::testing::RecordingLogger;
using taskoro::testing::Serving;
using taskoro::testing::TempDir;
using taskoro::testing::WaitUntil;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// A stand-in for git-shell, found first on PATH: it reports where and how it ran on standard
// output (the environment exactly as it was handed over) and exits with $FAKE_GIT_EXIT. With
// $FAKE_GIT_HOLD, the path of a FIFO, it first waits for a line from it.
constexpr char fakeGitShell[] = R"sh(#!/bin/sh
[ -n "$FAKE_GIT_HOLD" ] && read -r line <"$FAKE_GIT_HOLD"
printf 'dir=%s\n' "$(pwd -P)"
for a in "$@";
do printf 'arg=%s\n' "$a"; done
tr '\0' '\n' </proc/$$/environ | sed 's/^/env:/'
exit "${FAKE_GIT_EXIT:-0}"
)sh";

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  // The old value is saved before it is overwritten, so the destructor can put it back. Overwrite
  // flag 1 replaces any existing value.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Puts the saved value back, or removes the variable when there was none, so the next test
  // starts from the same process environment.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept, not copied, so the name must outlive the object; the string literals used
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};

// The "exec" payload for `cmd`: the SSH string with its length bytes.
std::string payload(const std::string& cmd) {
  // The length goes in as four bytes, most significant first, each cast keeping the low eight
  // bits. For example, "ls" becomes 00 00 00 02 followed by "ls".
  const auto n = cmd.size();
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         cmd;
}

// Returns what follows the prefix on each matching line, in order, and skips other lines. For
// example, "dir=/x\narg=-c" with prefix "arg=" gives {"-c"}.
std::vector<std::string> linesWithPrefix(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

class ExecHandlerTest : public ::testing::Test {
 protected:
  // Defaults every test starts from: the limiter is enabled, the repository lookup gives
  // repository 3 in project 7, the membership lookup gives user 11 in project 7, and the session
  // is alice's in space SPACE with space ID 42.
  ExecHandlerTest() {
    dir.Write("bin/git-shell", fakeGitShell, true);
    std::filesystem::create_directories(root() / "SPACE" / "PROJ" / "repo.git");
    std::filesystem::create_directories(root() / "PROJ" / "repo.git");
    gitCfg->RootDirPath = root().string();
    limiterCfg->Enabled = true;
    ON_CALL(*repos, FindByProjectKeyAndRepoName(_, _, _))
        .WillByDefault(Return(util::Lookup<model::GitRepository>(
            model::GitRepository{model::RepositoryID(3), "repo", model::ProjectID(7)})));
    ON_CALL(*members, FindByProjectIDAndUserID(_, _, _))
        .WillByDefault(Return(util::Lookup<model::ProjectUser>(
            model::ProjectUser{model::ProjectID(7), model::UserID(11)})));
    perms.Extensions = {{PermissionsKeySessionID, "5e55"},
                        {PermissionsKeySpaceKey, "SPACE"},
                        {PermissionsKeySpaceID, "42"},
                        {PermissionsKeyUserID, "alice"},
                        {PermissionsKeyRemoteAddr, "192.0.2.7"}};
  }
  ~ExecHandlerTest() override { (void)fake->Close(); }

  std::filesystem::path root() const { return dir.Path() / "root"; }

  // Each call builds a new access limiter on the fake scheduler, so limiter state is not carried
  // between handlers. Tests that need to hold a slot build their own limiter.
  server::ChannelRequestHandlerPtr Hosted() {
    return NewExecRequestHandler(
        appCfg, gitCfg, limiterCfg, logger, repos, members,
        NewAccessLimiter(logger, limiterCfg, std::make_shared<metrics::LimiterMetrics>(),
                         scheduler),
        groups);
  }
  // The enterprise handler takes neither the limiter config nor a limiter.
  server::ChannelRequestHandlerPtr Enterprise() {
    return NewEnterpriseExecRequestHandler(appCfg, gitCfg, logger, repos, members, groups);
  }

  // Serves `cmd` with the fake git-shell first on PATH and returns the record of its end.
  // `clientEnv`: what the client set on the channel before the request.
  RequestRecord Serve(const server::ChannelRequestHandlerPtr& handler, const std::string& cmd,
                      const std::map<std::string, std::string>& clientEnv = {}) {
    // Blocks until the request ends.
    return Served(Start(handler, cmd, clientEnv));
  }
  // Starts serving `cmd` as Serve does; the process, when one starts, starts before it returns.
  std::shared_ptr<Serving> Start(const server::ChannelRequestHandlerPtr& handler,
                                 const std::string& cmd,
                                 const std::map<std::string, std::string>& clientEnv = {}) {
    // The changed PATH lasts only while StartWithPath runs. Because the process starts before
    // Start returns, git-shell inherits it, and the old PATH is back for the next request.
    ScopedEnv path("PATH", (dir.Path() / "bin").string() + ":" + ::getenv("PATH"));
    return StartWithPath(handler, cmd, clientEnv);
  }
  // Uses PATH as it stands, so the real git-shell is found; RealGitShellServesAFetch relies on
  // this.
  std::shared_ptr<Serving> StartWithPath(const server::ChannelRequestHandlerPtr& handler,
                                         const std::string& cmd,
                                         const std::map<std::string, std::string>& clientEnv = {}) {
    // A fresh request for each call. Its journal is the channel's journal, so request replies and
    // channel events appear in one ordered list.
    req = std::make_shared<FakeSshRequest>("exec", true, payload(cmd));
    req->env = clientEnv;
    req->journal = fake->journal;
    return Serving::Start(*handler, lch, req, perms);
  }
  // The record `serving` ends with; a test failure and an empty record when it does not end.
  static RequestRecord Served(const std::shared_ptr<Serving>& serving) {
    auto record = serving->Wait();
    if (!record) {
      ADD_FAILURE() << "the request was not served to its end";
      // Exit code 255 and the "not served" error make the later expectations fail visibly rather
      // than compare against a zero record.
      return {.ExitCode = 255, .Err = util::Error("not served")};
    }
    return *record;
  }
  // A fresh channel for the next request.
  void NewChannel() {
    // Replaces both the fake and the logging wrapper around it. A pointer kept to the old fake
    // still shows the earlier request.
    fake = std::make_shared<FakeSshChannel>();
    lch = support::NewLoggingChannel(fake);
  }

  // The payload of the last request sent on the channel, which is the exit status; empty when none
  // was sent.
  std::string ExitStatusPayload() const {
    const auto requests = fake->Requests();
    return requests.empty() ? "" : requests.back().payload;
  }
  // The first logger entry whose message is "AUDITLOG", if any.
  std::optional<taskoro::testing::LogEntry> Audit() const {
    for (const auto& e : logger->Entries()) {
      if (e.msg == "AUDITLOG") return e;
    }
    return std::nullopt;
  }

  TempDir dir;
  std::shared_ptr<config::ApplicationConfig> appCfg = std::make_shared<config::ApplicationConfig>();
  std::shared_ptr<model::GitConfig> gitCfg = std::make_shared<model::GitConfig>();
  std::shared_ptr<model::ConnLimiterConfig> limiterCfg =
      std::make_shared<model::ConnLimiterConfig>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<ProcessGroups> groups = std::make_shared<ProcessGroups>();
  std::shared_ptr<NiceMock<MockGitRepositoryRepository>> repos =
      std::make_shared<NiceMock<MockGitRepositoryRepository>>();
  std::shared_ptr<NiceMock<MockProjectUserRepository>> members =
      std::make_shared<NiceMock<MockProjectUserRepository>>();
  transport::SessionPermissions perms;
  std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>();
  std::shared_ptr<FakeSshChannel> fake = std::make_shared<FakeSshChannel>();
  // Wraps the fake and counts the bytes written to the data stream in Size.
  std::shared_ptr<support::LoggingChannel> lch = support::NewLoggingChannel(fake);
  // Null until StartWithPath runs the first request.
  std::shared_ptr<FakeSshRequest> req;
};

TEST_F(ExecHandlerTest, HostedRunsGitShellInTheSpaceRepository) {
  // The hosted directory is the root, then the session's space key, then the path from the
  // command.
  gitCfg->RootDirPath = root().string() + "/";  // a trailing "/" changes nothing
  const auto record = Serve(Hosted(), "git-upload-pack '/PROJ/repo.git'");

  const std::string repoDir = (root() / "SPACE/PROJ/repo.git").string();
  const std::string cmdLine = "git-upload-pack '" + repoDir + "'";
  EXPECT_EQ(linesWithPrefix(fake->Data(), "dir="), std::vector<std::string>{repoDir});
  // git-shell gets "-c" and the command with its path replaced by the absolute repository
  // directory, while CmdArgs keeps the client's own words.
  EXPECT_EQ(linesWithPrefix(fake->Data(), "arg="), (std::vector<std::string>{"-c", cmdLine}));
  EXPECT_EQ(record.CmdArgs, (std::vector<std::string>{"git-upload-pack", "'/PROJ/repo.git'"}));
  EXPECT_EQ(record.ExitCode, 0);
  EXPECT_EQ(record.Outcome, RequestOutcome::Ok);
  EXPECT_FALSE(record.Err.has_value());
  EXPECT_GT(record.Pid, 0);
  // Every byte git-shell wrote to the data stream went through the logging channel.
  EXPECT_EQ(lch->Size, static_cast<std::int64_t>(fake->Data().size()));

  const auto audit = Audit();
  ASSERT_TRUE(audit.has_value());
  // The keys appear in this order. The space ID is in the permissions but is not logged.
  EXPECT_EQ(audit->Keys(),
            (std::vector<std::string>{"session_id", "space_key", "user_id", "remote_addr", "cmd"}));
  EXPECT_EQ(audit->Text("session_id"), "5e55");
  EXPECT_EQ(audit->Text("space_key"), "SPACE");
  EXPECT_EQ(audit->Text("user_id"), "alice");
  EXPECT_EQ(audit->Text("remote_addr"), "192.0.2.7");
  EXPECT_EQ(audit->Text("cmd"), cmdLine);

  // Acknowledged once, at the start; ended with an empty stderr line, exit status 0 and a close.
  const auto events = fake->journal->Events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), "reply:ok");
  EXPECT_EQ(req->Replies().size(), 1u);
  // An exit at 0 with no message still writes a bare "\r\n" line to stderr before the exit status.
  EXPECT_EQ(events[events.size() - 3], "stderr:\r\n");
  EXPECT_EQ(events[events.size() - 2], "request:exit-status");
  EXPECT_EQ(events.back(), "close");
  EXPECT_EQ(ExitStatusPayload(), std::string("\0\0\0\0", 4));
  // A command that ran closes at once rather than waiting for the client's input to end.
  EXPECT_TRUE(fake->ClosesAfterInput().empty());
}

// The enterprise directory is the root, then the project, with no space level. The beta list adds
// no USE_OLD_GIT_HOOK entry here, but the audit line still carries the space key.
TEST_F(ExecHandlerTest, EnterpriseRunsGitShellInTheProjectRepository) {
  appCfg->BetaSpaces = {"SPACE"};
  const auto record = Serve(Enterprise(), "git-receive-pack '/PROJ/repo.git'");

  const std::string repoDir = (root() / "PROJ/repo.git").string();
  EXPECT_EQ(linesWithPrefix(fake->Data(), "dir="), std::vector<std::string>{repoDir});
  EXPECT_EQ(linesWithPrefix(fake->Data(), "arg="),
            (std::vector<std::string>{"-c", "git-receive-pack '" + repoDir + "'"}));
  EXPECT_TRUE(linesWithPrefix(fake->Data(), "env:USE_OLD_GIT_HOOK=").empty());
  EXPECT_EQ(record.ExitCode, 0);
  EXPECT_EQ(record.Outcome, RequestOutcome::Ok);
  ASSERT_TRUE(Audit().has_value());
  EXPECT_EQ(Audit()->Text("space_key"), "SPACE");
}

TEST_F(ExecHandlerTest, EnvironmentIsInheritedThenOverridden) {
  ScopedEnv inheritedUser("TASKORO_USERNAME", "mallory");
  ScopedEnv inheritedHook("USE_OLD_GIT_HOOK", "7");
  ScopedEnv other("TASKORO_TEST_INHERITED", "kept");
  // Hosted sessions outside the beta spaces keep the inherited hook value "7"; a beta space gets
  // "0". The match is case-sensitive, so "space" misses "SPACE". Enterprise ignores the beta list.
  struct {
    const char* name;
    bool enterprise;
    std::vector<std::string> betaSpaces;
    std::string wantHook;
  } cases[] = {
      {"Hosted", false, {"OTHER"}, "7"},
      {"HostedBeta", false, {"OTHER", "SPACE"}, "0"},
      {"HostedBetaIsCaseSensitive", false, {"space"}, "7"},
      {"EnterpriseBeta", true, {"SPACE"}, "7"},
  };
  for (const auto& c : cases) {
    appCfg->BetaSpaces = c.betaSpaces;
    NewChannel();
    Serve(c.enterprise ? Enterprise() : Hosted(), "git-upload-pack '/PROJ/repo.git'");

    const auto env = linesWithPrefix(fake->Data(), "env:");
    const std::string repoDir =
        (root() / (c.enterprise ? "PROJ/repo.git" : "SPACE/PROJ/repo.git")).string();
    // Exactly one match is required, so an entry that appears twice fails as well as a missing
    // one.
    auto has = [&](const std::string& entry) { return std::ranges::count(env, entry) == 1; };
    // The daemon's user entry replaces the inherited one rather than being added beside it.
    EXPECT_TRUE(has("TASKORO_USERNAME=alice")) << c.name;
    EXPECT_FALSE(has("TASKORO_USERNAME=mallory")) << c.name;
    EXPECT_TRUE(has("TASKORO_REPOS_PATH=" + repoDir)) << c.name;
    EXPECT_TRUE(has("TASKORO_TEST_INHERITED=kept")) << c.name;
    EXPECT_EQ(linesWithPrefix(fake->Data(), "env:USE_OLD_GIT_HOOK="),
              std::vector<std::string>{c.wantHook})
        << c.name;
  }
}

// The client's GIT_PROTOCOL replaces the inherited one. The client's TASKORO_USERNAME is in turn
// replaced by the daemon's value, so it cannot set the user.
TEST_F(ExecHandlerTest, ClientEnvironmentReachesGitBeforeTheDaemonEntries) {
  ScopedEnv inherited("GIT_PROTOCOL", "version=1");
  Serve(Hosted(), "git-upload-pack '/PROJ/repo.git'",
        {{"GIT_PROTOCOL", "version=2"}, {"TASKORO_USERNAME", "mallory"}});

  const auto env = linesWithPrefix(fake->Data(), "env:");
  auto count = [&](const std::string& entry) { return std::ranges::count(env, entry); };
  EXPECT_EQ(count("GIT_PROTOCOL=version=2"), 1);
  EXPECT_EQ(count("GIT_PROTOCOL=version=1"), 0);
  EXPECT_EQ(count("TASKORO_USERNAME=alice"), 1);
  EXPECT_EQ(count("TASKORO_USERNAME=mallory"), 0);
}

TEST_F(ExecHandlerTest, BetaHookEntryComesLast) {
  appCfg->BetaSpaces = {"SPACE"};
  ::unsetenv("USE_OLD_GIT_HOOK");
  Serve(Hosted(), "git-upload-pack '/PROJ/repo.git'");

  const auto env = linesWithPrefix(fake->Data(), "env:");
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "USE_OLD_GIT_HOOK=0");
}

TEST_F(ExecHandlerTest, GitExitStatusIsReported) {
  struct {
    const char* exit;
    int want;
    RequestOutcome outcome;
  } cases[] = {{"0", 0, RequestOutcome::Ok},
               {"1", 1, RequestOutcome::Failed},
               {"128", 128, RequestOutcome::Failed}};
  for (const auto& c : cases) {
    ScopedEnv gitExit("FAKE_GIT_EXIT", c.exit);
    NewChannel();
    const auto record = Serve(Hosted(), "git-upload-pack '/PROJ/repo.git'");
    EXPECT_EQ(record.ExitCode, c.want);
    EXPECT_EQ(record.Outcome, c.outcome) << c.exit;
    EXPECT_EQ(ExitStatusPayload(), std::string({0, 0, 0, static_cast<char>(c.want)}));
    // A non-zero exit from git is an outcome, not a handler error, so Err stays empty.
    EXPECT_FALSE(record.Err.has_value());
    EXPECT_EQ(fake->Closes(), 1) << "a command that ran closes at once";
  }
}

TEST_F(ExecHandlerTest, RefusalsEndTheChannelWithOneMessageAfterTheClientInput) {
  const auto dbDown = util::Error("db down");
  struct {
    const char* name;
    std::string cmd;
    std::string spaceKey;
    util::Lookup<model::GitRepository> repo;
    util::Lookup<model::ProjectUser> member;
    std::string_view want;
  } cases[] = {
      {"NotAGitCommand", "ls -la", "SPACE", std::nullopt, std::nullopt, MsgNotAllowedCommand},
      {"EmptyPath", "git-upload-pack ''", "SPACE", std::nullopt, std::nullopt,
       MsgNotAllowedCommand},
      {"InvalidPath", "git-upload-pack '/proj/repo.git'", "SPACE", std::nullopt, std::nullopt,
       MsgRepositoryNotFound},
      {"UnknownRepository", "git-upload-pack '/PROJ/repo.git'", "SPACE", std::nullopt, std::nullopt,
       MsgRepositoryNotFound},
      {"RepositoryLookupFails", "git-upload-pack '/PROJ/repo.git'", "SPACE",
       std::unexpected(dbDown), std::nullopt, MsgRepositoryNotFound},
      {"NotAMember", "git-upload-pack '/PROJ/repo.git'", "SPACE",
       model::GitRepository{model::RepositoryID(3), "repo", model::ProjectID(7)}, std::nullopt,
       MsgNoPermission},
      {"MembershipLookupFails", "git-receive-pack '/PROJ/repo.git'", "SPACE",
       model::GitRepository{model::RepositoryID(3), "repo", model::ProjectID(7)},
       std::unexpected(dbDown), MsgNoPermission},
      {"SpaceKeyLeavesTheTree", "git-upload-pack '/PROJ/repo.git'", "../root/SPACE",
       model::GitRepository{model::RepositoryID(3), "repo", model::ProjectID(7)},
       model::ProjectUser{model::ProjectID(7), model::UserID(11)}, MsgRepositoryNotFound},
  };
  for (const auto& c : cases) {
    NewChannel();
    // Each row sets the space key, so it changes from row to row and stays as the last row left
    // it.
    perms.Extensions[PermissionsKeySpaceKey] = c.spaceKey;
    // A new default per row replaces the one set before, including the fixture's.
    ON_CALL(*repos, FindByProjectKeyAndRepoName(_, _, _)).WillByDefault(Return(c.repo));
    ON_CALL(*members, FindByProjectIDAndUserID(_, _, _)).WillByDefault(Return(c.member));
    const auto record = Serve(Hosted(), c.cmd);

    EXPECT_EQ(record.ExitCode, 1) << c.name;
    EXPECT_EQ(record.ExitMessage, c.want) << c.name;
    EXPECT_EQ(record.Outcome, RequestOutcome::Refused) << c.name;
    EXPECT_FALSE(record.Err.has_value()) << c.name;
    // CmdArgs is filled from the payload even for a refused command.
    EXPECT_EQ(record.CmdArgs, toGitCmdArgs(payload(c.cmd))) << c.name;
    EXPECT_EQ(record.Pid, 0) << c.name;
    EXPECT_EQ(fake->journal->Events(),
              (std::vector<std::string>{"reply:ok", "stderr:" + std::string(c.want) + "\r\n",
                                        "request:exit-status", "close-after-input"}))
        << c.name << ": acknowledged first, no git output";
    // Refusals do not close at once: the channel closes after the client's input ends, waiting at
    // most kRefusalLinger.
    EXPECT_EQ(fake->ClosesAfterInput(), std::vector<std::chrono::milliseconds>{kRefusalLinger})
        << c.name;
    EXPECT_EQ(ExitStatusPayload(), std::string("\0\0\0\1", 4)) << c.name;
    // Nothing is audited, because no command runs.
    EXPECT_FALSE(Audit().has_value()) << c.name;
  }
}

TEST_F(ExecHandlerTest, LookupsUseTheSpaceIdAndTheRepositoryProject) {
  // Space ID text that is not a whole number, such as "4x2" or "", becomes 0 rather than failing
  // the request. The project key and repository name come from the path, and the membership lookup
  // uses the repository's project 7 and the session user.
  for (const auto& [text, want] : {std::pair{"42", 42}, std::pair{"4x2", 0}, std::pair{"", 0}}) {
    perms.Extensions[PermissionsKeySpaceID] = text;
    EXPECT_CALL(*repos, FindByProjectKeyAndRepoName(model::SpaceId(want), "PROJ", "repo"));
    EXPECT_CALL(*members,
                FindByProjectIDAndUserID(model::SpaceId(want), model::ProjectID(7), "alice"));
    Serve(Enterprise(), "git-upload-pack '/PROJ/repo.git'");
    ::testing::Mock::VerifyAndClearExpectations(repos.get());
    ::testing::Mock::VerifyAndClearExpectations(members.get());
  }
}

TEST_F(ExecHandlerTest, MissingRepositoryDirectoryFailsTheStart) {
  // Both lookups still succeed; only the directory is gone, so the failure happens when the
  // process starts.
  std::filesystem::remove_all(root() / "SPACE");
  const auto record = Serve(Hosted(), "git-upload-pack '/PROJ/repo.git'");

  EXPECT_EQ(record.ExitCode, 1);
  EXPECT_TRUE(record.ExitMessage.empty());
  EXPECT_EQ(record.Outcome, RequestOutcome::Failed);
  ASSERT_TRUE(record.Err.has_value());
  EXPECT_TRUE(record.Error().starts_with("Failed cmd.Start: ")) << record.Error();
  EXPECT_EQ(record.Pid, 0);
  EXPECT_TRUE(Audit().has_value()) << "the audit line comes before the run";
  // A failed start ends with a plain close, not the close after input that refusals use.
  EXPECT_EQ(fake->journal->Events(),
            (std::vector<std::string>{"reply:ok", "stderr:\r\n", "request:exit-status", "close"}));
}

TEST_F(ExecHandlerTest, FailedExitStatusIsLoggedAndTheChannelStillEnds) {
  fake->sendRequestError = util::Error("channel gone");
  // "ls" is refused. The exit-status request then fails; the handler logs "Failed sendExitRequest
  // " followed by the wrapped error and still closes the channel after the client's input.
  Serve(Hosted(), "ls");

  EXPECT_EQ(fake->ClosesAfterInput().size(), 1u);
  const auto messages = logger->Messages();
  EXPECT_NE(std::ranges::find(
                messages, "Failed sendExitRequest Failed SendRequest (exit-status): channel gone"),
            messages.end());
}

TEST_F(ExecHandlerTest, HostedRunsThroughTheLimiterOnlyWhenEnabled) {
  limiterCfg->Limiters = {{"SPACE", "PROJ", "repo", 1, 1}};
  limiterCfg->BlockDeadLine = 0;
  const auto limiter =
      NewAccessLimiter(logger, limiterCfg, std::make_shared<metrics::LimiterMetrics>(), scheduler);
  const auto handler =
      NewExecRequestHandler(appCfg, gitCfg, limiterCfg, logger, repos, members, limiter, groups);
  // Another fetch of the repository holds the only slot.
  std::optional<AccessLimiter::Slot> held;
  // The slot is kept in held for the whole test, so every row meets a full limiter.
  limiter->Enter("other", "SPACE", "PROJ", "repo", "git-upload-pack",
                 [&](std::optional<AccessLimiter::Slot> slot) { held = std::move(slot); });
  ASSERT_TRUE(held.has_value()) << "a free slot is taken at once";

  struct {
    bool enabled;
    std::string cmd;
    bool wantRun;
  } cases[] = {
      {true, "git-upload-pack '/PROJ/repo.git'", false},
      {true, "git-receive-pack '/PROJ/repo.git'", true},
      {false, "git-upload-pack '/PROJ/repo.git'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.enabled) + " " + c.cmd);
    limiterCfg->Enabled = c.enabled;
    NewChannel();
    auto serving = Start(handler, c.cmd);
    if (!c.wantRun) {
      // The wait ends at its deadline, which the test lets come.
      ASSERT_TRUE(WaitUntil([&] { return scheduler->Timers().size() == 1; }));
      EXPECT_FALSE(serving->Done());
      EXPECT_EQ(scheduler->FireTimers(), 1u);
    }
    const auto record = Served(serving);

    // Data on the stream is the sign that git-shell ran.
    EXPECT_EQ(!fake->Data().empty(), c.wantRun);
    EXPECT_EQ(record.Outcome, c.wantRun ? RequestOutcome::Ok : RequestOutcome::LimiterTimeout);
    if (!c.wantRun) {
      EXPECT_EQ(record.ExitCode, 1);
      EXPECT_EQ(record.ExitMessage, MsgTooManyOperations);
      EXPECT_EQ(fake->journal->Events(),
                (std::vector<std::string>{"reply:ok",
                                          "stderr:" + std::string(MsgTooManyOperations) + "\r\n",
                                          "request:exit-status", "close-after-input"}));
    }
  }
}

// The daemon's bound on git commands: a command beyond it is refused at once, whatever its
// repository, and a place frees when a command ends.
TEST_F(ExecHandlerTest, CommandsBeyondTheDaemonBoundAreRefused) {
  // One place in all, so a second command while the first runs is over the bound.
  appCfg->MaxGitCommands = 1;
  const auto hold = dir.Path() / "hold";
  // The fake git-shell blocks reading this FIFO, which keeps the first command, and its place,
  // alive until the test writes a line.
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  struct {
    const char* name;
    server::ChannelRequestHandlerPtr handler;
  } cases[] = {{"Hosted", Hosted()}, {"Enterprise", Enterprise()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewChannel();
    // Kept because NewChannel replaces fake before the held command ends.
    auto runningChannel = fake;
    std::shared_ptr<Serving> running;
    {
      // The hold variable is set only around the first Start, so neither the refused request nor
      // the last one in the loop waits on the FIFO.
      ScopedEnv held("FAKE_GIT_HOLD", hold.string());
      running = Start(c.handler, "git-upload-pack '/PROJ/repo.git'");
    }

    NewChannel();
    const auto refused = Serve(c.handler, "git-receive-pack '/PROJ/repo.git'");
    EXPECT_EQ(refused.Outcome, RequestOutcome::TooManyCommands);
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_EQ(refused.ExitMessage, MsgTooManyCommands);
    EXPECT_EQ(refused.Pid, 0);
    EXPECT_EQ(
        fake->journal->Events(),
        (std::vector<std::string>{"reply:ok", "stderr:" + std::string(MsgTooManyCommands) + "\r\n",
                                  "request:exit-status", "close-after-input"}));
    EXPECT_FALSE(running->Done());

    // Opening a FIFO for writing waits for a reader, so this line also waits until git-shell has
    // reached its read.
    std::ofstream(hold) << "go\n";
    const auto ran = Served(running);
    EXPECT_EQ(ran.Outcome, RequestOutcome::Ok);
    EXPECT_EQ(runningChannel->Closes(), 1);
    EXPECT_TRUE(runningChannel->ClosesAfterInput().empty());

    NewChannel();
    // The place freed when the held command ended, so a new command starts.
    EXPECT_EQ(Serve(c.handler, "git-upload-pack '/PROJ/repo.git'").Outcome, RequestOutcome::Ok)
        << "the place is free again";
  }
}

TEST_F(ExecHandlerTest, RealGitShellServesAFetch) {
  TempDir realRoot;
  const auto src = realRoot.Path() / "src";
  // Makes a source repository with one empty commit on main; each root then gets a bare clone of
  // it at SPACE/PROJ/repo.git.
  ASSERT_EQ(std::system(("git -c init.defaultBranch=main init -q \"" + src.string() +
                         "\" && git -C \"" + src.string() +
                         "\" -c user.name=t -c user.email=t@example.com commit -q --allow-empty "
                         "-m init")
                            .c_str()),
            0);
  // A quote in the path must reach git-shell as part of the one quoted word.
  for (const std::string rootName : {"plain", "it's"}) {
    const auto repoDir = realRoot.Path() / rootName / "SPACE" / "PROJ" / "repo.git";
    ASSERT_EQ(
        std::system(
            ("git clone -q --bare \"" + src.string() + "\" \"" + repoDir.string() + "\"").c_str()),
        0);
    gitCfg->RootDirPath = (realRoot.Path() / rootName).string();
    NewChannel();
    // "0000" is a pkt-line flush, so upload-pack only advertises its refs, including
    // refs/heads/main, and then ends when input ends.
    fake->Feed("0000");  // the client wants nothing
    fake->EndInput();

    // StartWithPath leaves PATH alone, so the installed git-shell runs instead of the fake.
    const auto record = Served(StartWithPath(Hosted(), "git-upload-pack '/PROJ/repo.git'"));

    EXPECT_EQ(record.ExitCode, 0) << rootName << ": " << fake->Stderr();
    EXPECT_NE(fake->Data().find("refs/heads/main"), std::string::npos) << rootName;
    EXPECT_EQ(req->Replies().size(), 1u) << rootName;
  }
}

}  // namespace
}  // namespace taskoro::sshd::handler::channel
