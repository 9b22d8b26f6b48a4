// Connections do not wait for one another: a client that stops reading in the middle of a clone,
// and logins whose key look-ups hang on a locked database, leave the other connections served
// as usual.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_test.hpp"

namespace taskoro::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBigRepoCommand = "git-upload-pack '/PROJ/repo.git'";
constexpr const char* kSmallRepoPath = "/PROJ/small.git";
// More than the socket buffers and the SSH window of a client together hold.
constexpr std::size_t kBigRepoBytes = 12 * 1024 * 1024;
// How long a client of the crowd may take; far more than it needs when nothing holds it up.
constexpr std::chrono::seconds kClientLimit{10};

// More clients than cores, so that some of them share whatever thread serves the held-up
// connection, however connections are spread over threads.
int CrowdSize() { return static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 2; }

// How a client stops reading in the middle of a clone: the modes of clients/slow_reader.py.
enum class Stall {
  // The client process is stopped, so that the daemon's socket writes find the socket full.
  ClientStopped,
  // The client reads the socket on but not the channel, so that its SSH window runs out.
  ChannelUnread,
};

struct SlowReader {
  const char* name;
  Stall stall;
};

// How GoogleTest shows a case's parameter, in place of its bytes.
void PrintTo(const SlowReader& reader, std::ostream* out) { *out << reader.name; }

class IsolationTest : public DaemonTest {
 protected:
  std::vector<std::string> AliceSsh() const {
    return SshCommand(port_, World::kSpace, world_->Alice().privatePath);
  }

  // CrowdSize() clients at once, each logging in with plain ssh and cloning the small
  // repository; what went wrong for each of them ("" when nothing).
  std::vector<std::string> CrowdLogsInAndClones() {
    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < CrowdSize(); ++i) {
      clients.push_back(std::async(std::launch::async, [this, i]() -> std::string {
        const auto login = RunCommand(AliceSsh(), {.timeout = kClientLimit});
        if (login.exitCode != 1 || login.err != kGreeting) return "login: " + login.err;
        const auto clone = RunCommand(
            {"git", "clone", "-q", Url(kSmallRepoPath), Work("small-" + std::to_string(i))},
            {.env = GitEnv(world_->Alice()), .timeout = kClientLimit});
        return clone.exitCode == 0 ? "" : "clone: " + clone.err;
      }));
    }
    std::vector<std::string> failures;
    for (auto& client : clients) failures.push_back(client.get());
    return failures;
  }
};

class SlowReaderTest : public IsolationTest, public ::testing::WithParamInterface<SlowReader> {
 protected:
  // Starts a fetch of the whole big repository; returns once pack data has reached the
  // client and it has stopped reading.
  std::unique_ptr<BackgroundClient> StartSlowClone(Stall stall) {
    auto client = std::make_unique<BackgroundClient>(
        std::vector<std::string>{
            "/usr/bin/python3", SourceDir() + "/tests/e2e/clients/slow_reader.py",
            stall == Stall::ClientStopped ? "stopped" : "unread", std::to_string(port_),
            World::kSpace, world_->Alice().privatePath, kBigRepoCommand},
        std::vector<std::string>{}, Work("slow"));
    EXPECT_TRUE(client->WaitForErr("stalled", 20s)) << client->Err();
    return client;
  }

  static void Resume(BackgroundClient& client, Stall stall) {
    if (stall == Stall::ClientStopped) client.SignalGroup(SIGCONT);
    if (stall == Stall::ChannelUnread) client.Write("go\n");
  }
};

TEST_P(SlowReaderTest, AClientThatStopsReadingHoldsUpNoOtherConnection) {
  StartWorld();
  AddRandomCommit(world_->RepoPath(), kBigRepoBytes);
  world_->AddRepository(1001, World::kProject, "small");
  const Stall stall = GetParam().stall;
  auto slow = StartSlowClone(stall);
  ASSERT_FALSE(HasFailure());

  for (const auto& failure : CrowdLogsInAndClones()) EXPECT_EQ(failure, "");

  // The slow clone was held up all that time: its git process still has the pack to send.
  EXPECT_FALSE(slow->Wait(0ms).has_value()) << slow->Err();
  EXPECT_FALSE(ProcessesWith({"upload-pack", world_->RepoPath()}).empty());
  // Once it reads again it gets the whole pack.
  Resume(*slow, stall);
  ASSERT_EQ(slow->Wait(30s), 0) << slow->Err();
  const auto indexed = RunCommand({"git", "index-pack", "-o", Work("slow.idx"), Work("slow.out")});
  EXPECT_EQ(indexed.exitCode, 0) << indexed.err;
}

INSTANTIATE_TEST_SUITE_P(Stalls, SlowReaderTest,
                         ::testing::Values(SlowReader{"ClientStopped", Stall::ClientStopped},
                                           SlowReader{"ChannelUnread", Stall::ChannelUnread}),
                         [](const auto& info) { return std::string(info.param.name); });

// The path of the world's SQLite file, as the daemon is told it.
std::string DatabaseFile(World& world) {
  const auto options = world.Db().DaemonOptions();
  const auto name = std::find(options.begin(), options.end(), "--db-name");
  return name != options.end() && name + 1 != options.end() ? *(name + 1) : "";
}

TEST_F(IsolationTest, KeyLookUpsThatHangDelayNoKeyExchange) {
  StartWorld();
  // A writer holds the database file's exclusive lock until its input closes, so every key
  // look-up waits for it: as long as the key exchanges below take, well within the 5 seconds
  // that the daemon's SQLite look-ups wait for a lock before they fail.
  BackgroundClient locker({"/usr/bin/python3", "-c",
                           "import sqlite3, sys\n"
                           "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                           "db.execute('BEGIN EXCLUSIVE')\n"
                           "print('locked', flush=True)\n"
                           "sys.stdin.read()\n"
                           "db.execute('COMMIT')\n",
                           DatabaseFile(*world_)},
                          {}, Work("locker"));
  ASSERT_TRUE(locker.WaitForOut("locked", 10s)) << locker.Err();

  // Logins that have offered their key and wait for its look-up.
  std::vector<std::unique_ptr<BackgroundClient>> waiting;
  for (int i = 0; i < CrowdSize(); ++i) {
    auto argv = AliceSsh();
    argv.insert(argv.begin() + 1, "-v");
    waiting.push_back(std::make_unique<BackgroundClient>(argv, std::vector<std::string>{},
                                                         Work("waiting-" + std::to_string(i))));
  }
  for (const auto& login : waiting) {
    ASSERT_TRUE(login->WaitForErr("Offering public key", 10s)) << login->Err();
  }

  // Meanwhile as many other clients go through the key exchange up to the host key.
  std::vector<std::future<CommandResult>> scans;
  for (int i = 0; i < CrowdSize(); ++i) {
    scans.push_back(std::async(std::launch::async, [this] {
      return RunCommand({"ssh-keyscan", "-t", "ed25519", "-p", std::to_string(port_), "127.0.0.1"},
                        {.timeout = kClientLimit});
    }));
  }
  for (auto& scan : scans) {
    const auto result = scan.get();
    EXPECT_NE(result.out.find(" ssh-ed25519 "), std::string::npos) << result.err;
  }

  // Until then no look-up ended; once the lock goes, the waiting logins go on and succeed.
  EXPECT_TRUE(Lines("PublicKeyAuthentication").empty()) << daemon_->Stderr();
  for (const auto& login : waiting) EXPECT_FALSE(login->Wait(0ms).has_value()) << login->Err();
  locker.CloseInput();
  for (const auto& login : waiting) {
    EXPECT_EQ(login->Wait(20s), 1) << login->Err();
    EXPECT_NE(login->Err().find(kGreeting), std::string::npos) << login->Err();
  }
}

}  // namespace
}  // namespace taskoro::testing
