// The per-repository limit on concurrent clones and pushes, with git sessions held open by
// ssh clients that send nothing after the daemon's ref advertisement.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/e2e/e2e_test.hpp"
#include "tests/e2e/http_get.hpp"

namespace taskoro::testing {
namespace {

// The exact text a client sees on stderr when its wait for a repository slot reaches
// block_deadline. Tests append "\r\n" when comparing stderr, and expect the bare text as the
// logged exit_message.
constexpr const char* kTooMany =
    "ERROR: Too many concurrent git operations on this repository. Try again later.";
// The daemon-wide refusal from --max-git-commands. It differs from kTooMany only by lacking "on
// this repository", so a test can tell which cap answered.
constexpr const char* kTooManyCommands =
    "ERROR: Too many concurrent git operations. Try again later.";
// The raw remote command an ssh client sends. Hold runs it directly, without git on the client
// side, and ChannelRequest lines log it unchanged as "cmd".
constexpr const char* kUploadPack = "git-upload-pack '/PROJ/repo.git'";
constexpr const char* kReceivePack = "git-receive-pack '/PROJ/repo.git'";

class GitLimiterTest : public DaemonTest {
 protected:
  // Starts a world whose limiter file limits SPACE/PROJ/repo.
  void StartLimited(int maxUpload, int maxReceive, int blockDeadline, bool enterprise = false) {
    // The enterprise flag is passed to World; EnterpriseEditionHasNoLimiter expects no
    // access_limiter lines in that edition even with a limiter file.
    world_ = std::make_unique<World>(nullptr, enterprise);
    const std::string path = world_->Dir() + "/limiter.yaml";
    // For example, StartLimited(2, 1, -1) writes max_upload_size 2, max_receive_size 1 and
    // block_deadline -1. With -1 the tests expect waiters to stay blocked until a slot frees; with
    // 1 they expect a kTooMany refusal instead.
    WriteFile(path, "enabled: true\nblock_deadline: " + std::to_string(blockDeadline) +
                        "\nlimiters:\n"
                        "  - space_key: SPACE\n"
                        "    project_key: PROJ\n"
                        "    repo_name: repo\n"
                        "    max_upload_size: " +
                        std::to_string(maxUpload) +
                        "\n"
                        "    max_receive_size: " +
                        std::to_string(maxReceive) + "\n");
    // The file is written before the daemon starts, so the daemon has it when it is given the
    // path.
    StartDaemon({"--conn-limiter-config-path", path});
  }

  // An ssh session running `command` that holds its git process (and its slot) until the
  // session's input is closed.
  std::unique_ptr<BackgroundClient> Hold(const std::string& command, const std::string& name) {
    // The command is appended as the ssh remote command, so the daemon runs the git process as for
    // a real client.
    auto argv = SshCommand(port_, World::kSpace, world_->Alice().privatePath);
    argv.push_back(command);
    auto held = std::make_unique<BackgroundClient>(argv, std::vector<std::string>{},
                                                   world_->Dir() + "/" + name);
    // The ref advertisement is written only by a running git process, so seeing refs/heads/main
    // means this session holds its slot. Returning only after that fixes the order: each later
    // request sees this one already counted.
    EXPECT_TRUE(held->WaitForOut("refs/heads/main", std::chrono::seconds(30)))
        << name << ": " << held->Err();
    return held;
  }

  // Runs a real git client in the background with Alice's environment and returns at once, so a
  // blocked request does not block the test.
  std::unique_ptr<BackgroundClient> StartGit(const std::vector<std::string>& args,
                                             const std::string& name) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<BackgroundClient>(argv, GitEnv(world_->Alice()),
                                              world_->Dir() + "/" + name);
  }

  // Matches processes whose command line holds both the git command and the server repository
  // path, so only git children of this repository are counted.
  std::vector<pid_t> ServerProcesses(const std::string& command) const {
    return ProcessesWith({command, world_->RepoPath()});
  }
};

TEST_F(GitLimiterTest, TwoClonesRunAtOnceAndTheThirdWaitsForASlot) {
  StartLimited(/*maxUpload=*/2, /*maxReceive=*/1, /*blockDeadline=*/-1);
  world_->AddRepository(1001, World::kProject, "free");
  auto first = Hold(kUploadPack, "first");
  auto second = Hold(kUploadPack, "second");
  // The third request goes through ls-remote rather than Hold, because Hold would wait for an
  // advertisement that cannot come while both slots are taken.
  auto third = StartGit({"ls-remote", Url("/PROJ/repo.git")}, "third");

  // One line per request: "len" is how many slots were held when it arrived, and "block" turns
  // true once len reaches cap. With cap 2 the lengths are 0, 1, 2, and only the third blocks.
  const auto limited = WaitForLines("access_limiter", 3);
  ASSERT_EQ(limited.size(), 3u);
  const struct {
    int len;
    bool block;
  } kExpected[] = {{0, false}, {1, false}, {2, true}};
  for (std::size_t i = 0; i < limited.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(limited[i]["space_key"], World::kSpace);
    EXPECT_EQ(limited[i]["project_key"], World::kProject);
    EXPECT_EQ(limited[i]["repo_name"], World::kRepo);
    EXPECT_EQ(limited[i]["cmd"], "git-upload-pack");
    EXPECT_EQ(limited[i]["cap"], 2);
    EXPECT_EQ(limited[i]["len"], kExpected[i].len);
    EXPECT_EQ(limited[i]["block"], kExpected[i].block);
  }
  // Wait with zero time returns no value while the client still runs, which here means it is still
  // queued.
  EXPECT_FALSE(third->Wait(std::chrono::milliseconds(0)).has_value()) << third->Err();
  // The queued request has no git process of its own, so only the two held sessions show up.
  EXPECT_EQ(ServerProcesses("upload-pack").size(), 2u);
  // The test expects no ChannelRequest line before any request has ended.
  EXPECT_TRUE(Lines("ChannelRequest").empty());

  // A repository without an entry is not limited.
  const auto free = Git(world_->Alice(), {"ls-remote", Url("/PROJ/free.git")});
  EXPECT_EQ(free.exitCode, 0) << free.err;
  // Still three: the unlisted repository added no limiter line.
  EXPECT_EQ(Lines("access_limiter").size(), 3u);

  ReleaseHeldGit(*first);
  EXPECT_EQ(third->Wait(std::chrono::seconds(30)), 0) << third->Err();
  EXPECT_NE(third->Out().find("refs/heads/main"), std::string::npos);
  ReleaseHeldGit(*second);
  // Four requests ended: the free ls-remote, first, third and second, each with exit code 0.
  const auto requests = WaitForLines("ChannelRequest", 4);
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) EXPECT_EQ(request["exit_code"], 0);
}

TEST_F(GitLimiterTest, ReceiveSizeZeroAllowsOnePushAtATime) {
  // A max_receive_size of 0 still lets one push run: the blocked line below reports cap 1.
  StartLimited(/*maxUpload=*/1, /*maxReceive=*/0, /*blockDeadline=*/-1);
  const std::string work = world_->Dir() + "/work";
  // The clone takes and frees the single upload slot before the push slot is held.
  const auto cloned = Git(world_->Alice(), {"clone", "-q", Url("/PROJ/repo.git"), work});
  ASSERT_EQ(cloned.exitCode, 0) << cloned.err;
  WriteRandomFile(work + "/data.bin", 4096);
  ASSERT_EQ(CommitAll(work, "data").exitCode, 0);

  auto held = Hold(kReceivePack, "held-push");
  auto push = StartGit({"-C", work, "push", "-q", "origin", "main"}, "push");
  // The clone also logged an access_limiter line, so this waits for the blocking line rather than
  // for a count of lines.
  const auto blocked = daemon_->WaitForLog([](const nlohmann::json& line) {
    return line.value("msg", "") == "access_limiter" && line.value("block", false);
  });
  ASSERT_TRUE(blocked.has_value()) << daemon_->Stderr();
  EXPECT_EQ((*blocked)["cmd"], "git-receive-pack");
  EXPECT_EQ((*blocked)["cap"], 1);
  EXPECT_EQ((*blocked)["len"], 1);
  EXPECT_FALSE(push->Wait(std::chrono::milliseconds(0)).has_value()) << push->Err();

  // Clones count against the other semaphore.
  const auto listed = Git(world_->Alice(), {"ls-remote", Url("/PROJ/repo.git")});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;

  ReleaseHeldGit(*held);
  ASSERT_EQ(push->Wait(std::chrono::seconds(30)), 0) << push->Err();
  const auto head = RunCommand({"git", "-C", work, "rev-parse", "HEAD"});
  const auto main = RunCommand({"git", "-C", world_->RepoPath(), "rev-parse", "main"});
  // The push ran only after the release, and the server's main now equals the local HEAD.
  EXPECT_EQ(main.out, head.out);
}

TEST_F(GitLimiterTest, RequestGivenUpAtTheDeadlineRunsNoGit) {
  // With block_deadline 1, a request that finds both slots taken gives up instead of queueing.
  StartLimited(/*maxUpload=*/2, /*maxReceive=*/1, /*blockDeadline=*/1);
  auto first = Hold(kUploadPack, "first");
  auto second = Hold(kUploadPack, "second");

  const auto result = Ssh(world_->Alice(), World::kSpace, {kUploadPack});
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.err, std::string(kTooMany) + "\r\n");
  EXPECT_EQ(result.out, "");

  const auto requests = WaitForLines("ChannelRequest", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["cmd"], kUploadPack);
  EXPECT_EQ(requests[0]["exit_code"], 1);
  EXPECT_EQ(requests[0]["exit_message"], kTooMany);
  // No git process started and nothing was sent, so the logged pid and size are 0.
  EXPECT_EQ(requests[0]["pid"], 0);
  EXPECT_EQ(requests[0]["size"], 0);
  const auto limited = Lines("access_limiter");
  ASSERT_EQ(limited.size(), 3u);
  EXPECT_EQ(limited[2]["block"], true);
  // It was authorised and audited before it waited.
  EXPECT_EQ(Lines("AUDITLOG").size(), 3u);

  ReleaseHeldGit(*first);
  ReleaseHeldGit(*second);
}

// A clone, two refused logins, a refused repository and a limiter time-out, then one scrape.
TEST_F(GitLimiterTest, MetricsCountWhatHappenedInTheTextFormat) {
  StartLimited(/*maxUpload=*/1, /*maxReceive=*/1, /*blockDeadline=*/1);
  const auto cloned = Git(world_->Alice(), {"clone", "-q", Url("/PROJ/repo.git"), Work("clone")});
  ASSERT_EQ(cloned.exitCode, 0) << cloned.err;
  // ssh exits with 255 when the login is refused: here the space is unknown, and on the next line
  // Mallory's key is unknown.
  EXPECT_EQ(Ssh(world_->Alice(), "NOSPACE", {kUploadPack}).exitCode, 255);
  EXPECT_EQ(Ssh(world_->Mallory(), World::kSpace, {kUploadPack}).exitCode, 255);
  // The missing repository accounts for the single "refused" upload-pack outcome checked below.
  const auto missing = Git(world_->Alice(), {"ls-remote", Url("/PROJ/missing.git")});
  EXPECT_NE(missing.exitCode, 0);
  auto held = Hold(kUploadPack, "held");
  // The held session has the only slot, so this request reaches the 1-second deadline.
  EXPECT_EQ(Ssh(world_->Alice(), World::kSpace, {kUploadPack}).err, std::string(kTooMany) + "\r\n");
  ReleaseHeldGit(*held);
  // Four requests ended: the clone, the missing repository, the held session and the timed-out
  // one. The refused logins added none.
  ASSERT_EQ(WaitForLines("ChannelRequest", 4).size(), 4u);

  const auto scrape = Scrape(monitorPort_);
  ASSERT_TRUE(scrape);
  ASSERT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // promtool must print nothing at all, so warnings fail the test as well as errors.
  const auto lint = RunCommand({"promtool", "check", "metrics"}, {.input = scrape->body});
  EXPECT_EQ(lint.exitCode, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out + lint.err, "");

  // A missing series reads as -1, so a check for 0 fails when the series is absent rather than
  // passing.
  const auto value = [&](const std::string& series) {
    return SeriesValue(scrape->body, series).value_or(-1);
  };
  const auto upload = [](const char* outcome) {
    return std::string(R"(taskoro_sshd_git_commands_total{command="git-upload-pack",outcome=")") +
           outcome + "\"}";
  };
  EXPECT_EQ(value(upload("ok")), 2) << "the clone and the held session";
  EXPECT_EQ(value(upload("refused")), 1);
  EXPECT_EQ(value(upload("limiter_timeout")), 1);
  EXPECT_EQ(value(upload("git_failed")), 0);
  EXPECT_EQ(value(upload("cut")), 0);
  // Every upload-pack request that ended is timed, including the refused and timed-out ones: 2 + 1
  // + 1 = 4.
  EXPECT_EQ(value(R"(taskoro_sshd_git_command_duration_seconds_count{command="git-upload-pack"})"),
            4);
  EXPECT_GT(value(R"(taskoro_sshd_git_sent_bytes_total{command="git-upload-pack"})"), 0);
  EXPECT_GT(value(R"(taskoro_sshd_git_received_bytes_total{command="git-upload-pack"})"), 0);
  EXPECT_EQ(value("taskoro_sshd_limiter_timeouts_total"), 1);
  EXPECT_EQ(value("taskoro_sshd_limiter_waiting"), 0);

  // Every decision counted has its log line, and the other way round.
  const auto logins = Lines("PublicKeyAuthentication");
  // Counts login log lines by their "error" field; an empty error means the login succeeded.
  const auto decided = [&](const std::string& error) {
    return std::count_if(logins.begin(), logins.end(),
                         [&](const auto& line) { return line["error"] == error; });
  };
  EXPECT_EQ(value(R"(taskoro_sshd_logins_total{result="ok"})"), decided(""));
  EXPECT_EQ(value(R"(taskoro_sshd_logins_total{result="unknown_space"})"),
            decided("space not found"));
  EXPECT_EQ(value(R"(taskoro_sshd_logins_total{result="unknown_key"})"), decided("user not found"));
  EXPECT_GE(decided("space not found"), 1);
  EXPECT_GE(decided("user not found"), 1);
  EXPECT_EQ(value("taskoro_sshd_login_duration_seconds_count"), static_cast<double>(logins.size()));

  // At least one connection each: the clone, the two refused logins, the missing repository, the
  // held session and the timed-out request.
  EXPECT_GE(value("taskoro_sshd_connections_accepted_total"), 6);
  EXPECT_EQ(value(R"(taskoro_sshd_db_query_errors_total{statement="space_by_key"})"), 0);
  EXPECT_GE(value(R"(taskoro_sshd_db_query_duration_seconds_count{statement="space_by_key"})"), 6);
  EXPECT_GE(value("taskoro_sshd_db_connections_open"), 1);
  EXPECT_GT(value("process_resident_memory_bytes"), 0);
  EXPECT_GT(value("process_open_fds"), 0);
  EXPECT_GE(value("process_threads"), 2);
}

// Waiters are callbacks in the repository's queue: they hold no thread of the daemon.
TEST_F(GitLimiterTest, WaitersHoldNoThread) {
  constexpr std::size_t kWaiters = 16;
  StartLimited(/*maxUpload=*/1, /*maxReceive=*/1, /*blockDeadline=*/-1);
  WaitForMonitor();
  const pid_t pid = daemon_->Process().Pid();
  auto first = Hold(kUploadPack, "first");
  // The baseline is taken after one session holds the only slot, so it counts only threads that
  // existed before any waiter arrived.
  const std::size_t before = Threads(pid);

  std::vector<std::unique_ptr<BackgroundClient>> waiters;
  for (std::size_t i = 0; i < kWaiters; ++i) {
    waiters.push_back(StartGit({"ls-remote", Url("/PROJ/repo.git")}, "wait-" + std::to_string(i)));
  }
  // 17 limiter lines: the held session plus each of the 16 waiters.
  ASSERT_EQ(WaitForLines("access_limiter", kWaiters + 1).size(), kWaiters + 1);
  // Workers that served the logins and look-ups may idle a while; four of each kind stay.
  EXPECT_TRUE(WaitUntil([&] { return Threads(pid) <= before + 8; }, std::chrono::seconds(15)))
      << Threads(pid) << " threads, " << before << " before";
  for (auto& w : waiters) EXPECT_FALSE(w->Wait(std::chrono::milliseconds(0)).has_value());

  // One after the other, each gets the slot.
  ReleaseHeldGit(*first);
  // The waiters run one after another, so each gets a generous 60 seconds.
  for (auto& w : waiters) EXPECT_EQ(w->Wait(std::chrono::seconds(60)), 0) << w->Err();
}

// The daemon-wide cap answers at once, as the limiter's time-out does, and is counted apart.
TEST_F(GitLimiterTest, CommandsBeyondTheDaemonsCapAreRefusedAtOnce) {
  // No limiter file is given here; only the daemon-wide cap of two git commands applies.
  StartWorld(nullptr, false, {"--max-git-commands", "2"});
  auto first = Hold(kUploadPack, "first");
  auto second = Hold(kUploadPack, "second");

  const auto refused = Ssh(world_->Alice(), World::kSpace, {kUploadPack});
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_EQ(refused.err, std::string(kTooManyCommands) + "\r\n");
  EXPECT_EQ(refused.out, "");
  const auto lines = WaitForLines("ChannelRequest", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["exit_message"], kTooManyCommands);
  EXPECT_EQ(lines[0]["pid"], 0);

  ReleaseHeldGit(*first);
  // Releasing one session frees a daemon-wide slot, so a new listing runs at once.
  const auto listed = Git(world_->Alice(), {"ls-remote", Url("/PROJ/repo.git")});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  ReleaseHeldGit(*second);

  const auto scrape = Scrape(monitorPort_);
  ASSERT_TRUE(scrape);
  // The daemon-wide refusal has its own outcome label, separate from limiter_timeout.
  EXPECT_EQ(
      SeriesValue(
          scrape->body,
          R"(taskoro_sshd_git_commands_total{command="git-upload-pack",outcome="too_many_commands"})"),
      1);
  // Three commands ran: the two held sessions and the later listing.
  EXPECT_EQ(
      SeriesValue(scrape->body,
                  R"(taskoro_sshd_git_commands_total{command="git-upload-pack",outcome="ok"})"),
      3);
}

TEST_F(GitLimiterTest, EnterpriseEditionHasNoLimiter) {
  // In the enterprise edition, a listing still succeeds while the single configured slot is held.
  StartLimited(/*maxUpload=*/1, /*maxReceive=*/1, /*blockDeadline=*/1, /*enterprise=*/true);
  auto held = Hold(kUploadPack, "held");
  const auto listed = Git(world_->Alice(), {"ls-remote", Url("/PROJ/repo.git")});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_TRUE(Lines("access_limiter").empty());
  ReleaseHeldGit(*held);
}

}  // namespace
}  // namespace taskoro::testing
