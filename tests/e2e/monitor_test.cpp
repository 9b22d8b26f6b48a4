// The monitoring endpoint over real HTTP: the connection count following live SSH connections,
// the runtime statistics, the loopback-only answers, the metrics for the allowed networks,
// unknown paths, the wait for a busy port, its absence in the enterprise edition and the threads
// of an idle daemon.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_test.hpp"
#include "tests/e2e/http_get.hpp"

namespace taskoro::testing {
namespace {

class MonitorTest : public DaemonTest {
 protected:
  // The connection count once it equals `want`, or the last count read (-1: no answer) when
  // it did not get there within 15 seconds.
  long WaitForConnCount(long want) {
    // Starts at -1, so a monitor that never answers reports -1, which no real count equals.
    long seen = -1;
    WaitUntil(
        [&] {
          seen = ActiveConnSize(monitorPort_).value_or(-1);
          return seen == want;
        },
        std::chrono::seconds(15));
    return seen;
  }

  // A logged-in `ssh -N` that holds its connection open until it is ended.
  std::unique_ptr<ChildProcess> HoldSsh(const std::string& name) {
    auto argv = SshCommand(port_, World::kSpace, world_->Alice().privatePath);
    // -N goes before the last word so the destination stays at the end; it asks for no command, so
    // the connection stays open until the process is signalled.
    argv.insert(argv.end() - 1, "-N");
    // Output files are named after `name`, so each held client needs its own name.
    return std::make_unique<ChildProcess>(argv, MergedEnvironment({}),
                                          world_->Dir() + "/" + name + ".out",
                                          world_->Dir() + "/" + name + ".err");
  }
};

TEST_F(MonitorTest, ConnectionCountFollowsTheSshConnections) {
  StartWorld();
  WaitForMonitor();

  const auto idle = HttpGet(monitorPort_, "/server-connection");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->status, 200);
  EXPECT_EQ(idle->body, R"({"active_conn_size":0})");
  EXPECT_EQ(idle->Header("content-type"), "application/json");
  // 22 is the length of {"active_conn_size":0}; any single-digit count keeps that length, as
  // checked again with 2 below.
  EXPECT_EQ(idle->Header("content-length"), "22");

  auto first = HoldSsh("first");
  // The count is polled rather than read once, since it need not change the moment ssh connects.
  EXPECT_EQ(WaitForConnCount(1), 1);
  auto second = HoldSsh("second");
  EXPECT_EQ(WaitForConnCount(2), 2);
  const auto busy = HttpGet(monitorPort_, "/server-connection");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->body, R"({"active_conn_size":2})");
  EXPECT_EQ(busy->Header("content-length"), "22");

  // Once ssh exits after SIGTERM, the daemon's count has to fall back by one.
  first->Signal(SIGTERM);
  EXPECT_TRUE(first->Wait(std::chrono::seconds(10)));
  EXPECT_EQ(WaitForConnCount(1), 1);
  second->Signal(SIGTERM);
  EXPECT_TRUE(second->Wait(std::chrono::seconds(10)));
  EXPECT_EQ(WaitForConnCount(0), 0);
  // One login line per held connection, two in all.
  EXPECT_EQ(Lines("PublicKeyAuthentication").size(), 2u);
}

struct PathCase {
  const char* target;
  const char* from;
  int status;
};

TEST_F(MonitorTest, OnlyTheTwoPathsAnswerAndOnlyLoopbackCallersGetContent) {
  StartWorld();
  WaitForMonitor();
  const PathCase cases[] = {
      {"/", "127.0.0.1", 404},
      {"/server-status/", "127.0.0.1", 404},
      {"/server-connection/", "127.0.0.1", 404},
      {"/server-connection", "127.0.0.2", 200},
      {"/server-status", "127.0.0.2", 200},
      {"/server-status?pp=1", "127.0.0.2", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " from " + c.from);
    // The third argument is the source address the request is sent from.
    const auto answer = HttpGet(monitorPort_, c.target, c.from);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer->body, "");
      EXPECT_NE(answer->Header("content-type"), "application/json");
    }
  }
}

TEST_F(MonitorTest, MetricsGoToLoopbackAndTheAllowedNetworksOnly) {
  StartWorld(nullptr, false,
             {"--monitor-allow", "127.0.0.2/32", "--monitor-allow", "::ffff:127.0.0.4/127"});
  WaitForMonitor();
  const struct {
    const char* from;
    int status;
  } cases[] = {
      {"127.0.0.1", 200}, {"127.0.0.2", 200}, {"127.0.0.3", 403},
      {"127.0.0.4", 200}, {"127.0.0.5", 200}, {"127.0.0.6", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const auto answer = Scrape(monitorPort_, c.from);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    const bool served =
        answer->body.find("# TYPE taskoro_sshd_logins_total counter\n") != std::string::npos;
    EXPECT_EQ(served, c.status == 200) << answer->body.substr(0, 200);
  }
  // The allow list opens /metrics only.
  const auto status = HttpGet(monitorPort_, "/server-status", "127.0.0.2");
  ASSERT_TRUE(status);
  // Even from an allowed network, /server-status stays empty: the allow list opens /metrics only.
  EXPECT_EQ(status->body, "");
}

TEST_F(MonitorTest, StatusReportsTheRuntimeFiguresInOrder) {
  StartWorld();
  WaitForMonitor();
  const auto first = HttpGet(monitorPort_, "/server-status");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->Header("content-type"), "application/json");
  EXPECT_EQ(first->Header("content-length"), std::to_string(first->body.size()));
  // No newline means the plain answer is compact, unlike the pp answers below.
  EXPECT_EQ(first->body.find('\n'), std::string::npos) << first->body;

  // ordered_json keeps keys in the order sent, so positions can be checked; with exceptions off a
  // bad body parses to a discarded value, which is_object rejects.
  const auto stats = nlohmann::ordered_json::parse(first->body, nullptr, false);
  ASSERT_TRUE(stats.is_object()) << first->body;
  std::vector<std::string> keys;
  for (const auto& item : stats.items()) keys.push_back(item.key());
  ASSERT_EQ(keys.size(), 27u) << first->body;
  // Positions 1-3 and 5-7 name the runtime itself; their names are our own choice.
  const std::vector<std::pair<std::size_t, const char*>> named{{0, "time"},
                                                               {4, "cpu_num"},
                                                               {8, "memory_alloc"},
                                                               {9, "memory_total_alloc"},
                                                               {10, "memory_sys"},
                                                               {11, "memory_lookups"},
                                                               {12, "memory_mallocs"},
                                                               {13, "memory_frees"},
                                                               {14, "memory_stack"},
                                                               {15, "heap_alloc"},
                                                               {16, "heap_sys"},
                                                               {17, "heap_idle"},
                                                               {18, "heap_inuse"},
                                                               {19, "heap_released"},
                                                               {20, "heap_objects"},
                                                               {21, "gc_next"},
                                                               {22, "gc_last"},
                                                               {23, "gc_num"},
                                                               {24, "gc_per_second"},
                                                               {25, "gc_pause_per_second"},
                                                               {26, "gc_pause"}};
  for (const auto& [index, key] : named) EXPECT_EQ(keys[index], key) << "position " << index;
  // With no earlier answer to compare against, the per-second rates of the first answer are 0.
  EXPECT_EQ(stats.at("gc_per_second"), 0);
  EXPECT_EQ(stats.at("gc_pause_per_second"), 0);
  EXPECT_TRUE(stats.at("gc_pause").is_array());
  EXPECT_GE(stats.at("cpu_num").get<long>(), 1);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // time is in nanoseconds, so it is divided by 1e9 and may differ from the test's wall clock by
  // up to 300 seconds.
  EXPECT_NEAR(stats.at("time").get<double>() / 1e9, static_cast<double>(now), 300.0);

  // The second answer is computed against the first one and still carries every key.
  const auto second = HttpGet(monitorPort_, "/server-status");
  ASSERT_TRUE(second);
  const auto again = nlohmann::ordered_json::parse(second->body, nullptr, false);
  ASSERT_TRUE(again.is_object()) << second->body;
  EXPECT_EQ(again.size(), 27u);
  EXPECT_TRUE(again.at("gc_per_second").is_number());
  EXPECT_GE(again.at("gc_per_second").get<double>(), 0);
  // The second answer's time is never earlier than the first's.
  EXPECT_GE(again.at("time").get<long long>(), stats.at("time").get<long long>());
}

TEST_F(MonitorTest, PrettyPrintParameterIndentsByTwoSpaces) {
  StartWorld();
  WaitForMonitor();
  // Both 1 and true turn pretty printing on.
  for (const char* target : {"/server-status?pp=1", "/server-status?pp=true"}) {
    SCOPED_TRACE(target);
    const auto answer = HttpGet(monitorPort_, target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body.starts_with("{\n  \"time\": ")) << answer->body;
    EXPECT_NE(answer->body.find("\n  \"gc_pause\": ["), std::string::npos) << answer->body;
    // The body ends at the closing brace, with no trailing newline.
    EXPECT_TRUE(answer->body.ends_with("\n}")) << answer->body;
    EXPECT_EQ(answer->Header("content-length"), std::to_string(answer->body.size()));
    // The indented body still parses to the same 27 keys.
    EXPECT_EQ(nlohmann::json::parse(answer->body, nullptr, false).size(), 27u);
  }
}

TEST_F(MonitorTest, BusyPortIsWaitedForWhileSshIsServed) {
  // The world is made directly and StartDaemon called with the port, so the port can be taken
  // before the daemon starts.
  world_ = std::make_unique<World>();
  const int monitorPort = GuessFreePort();
  // Holding a listening socket on the port makes the daemon find it busy.
  auto holder = ListeningTCP(monitorPort);
  ASSERT_TRUE(holder.Valid());
  StartDaemon({}, {}, monitorPort);

  const std::string waitLine = "Monitoring server port " + std::to_string(monitorPort_) +
                               " is already listened, so wait 500ms";
  // SSH logins are served while the monitoring endpoint is still waiting for its port.
  EXPECT_EQ(Ssh(world_->Alice(), World::kSpace).exitCode, 1) << daemon_->Stderr();
  // The loop goes round twice a second for as long as the port stays taken.
  ASSERT_TRUE(WaitUntil([&] { return Lines(waitLine).size() >= 2; })) << daemon_->Stderr();
  const auto waitLines = Lines(waitLine);
  EXPECT_EQ(waitLines[0]["level"], "info");
  // No start line may appear while the port is still held.
  EXPECT_TRUE(Lines("Start monitoring server on port: " + std::to_string(monitorPort_)).empty());

  // Releasing the port lets the monitoring server start; the earlier login has ended, so the count
  // is 0.
  holder.Reset();
  WaitForMonitor();
  const auto answer = HttpGet(monitorPort_, "/server-connection");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"active_conn_size":0})");
}

// Idle, the daemon runs a small set of threads that grows with the cores at most: none is left
// from a finished login, and the endpoint has its accepting thread and two workers whatever the
// number of cores (httplib alone would start at least eight).
TEST_F(MonitorTest, AnIdleDaemonRunsAFewThreadsThreeOfThemForTheEndpoint) {
  StartWorld();
  WaitForMonitor();
  EXPECT_EQ(Ssh(world_->Alice(), World::kSpace).exitCode, 1) << daemon_->Stderr();
  // Threads are counted only after the login's connection is gone.
  EXPECT_EQ(WaitForConnCount(0), 0);

  // 2 threads per core plus 8, e.g. 16 on 4 cores.
  const std::size_t bound = 2 * std::thread::hardware_concurrency() + 8;
  std::vector<std::string> names;
  // Polled, since threads of the finished login may take a moment to exit.
  EXPECT_TRUE(WaitUntil([&] {
    names = ThreadNames(daemon_->Process().Pid());
    return names.size() <= bound;
  })) << ::testing::PrintToString(names);
  // Only threads named "monitor" belong to the endpoint, and their number does not depend on the
  // cores.
  EXPECT_EQ(std::count(names.begin(), names.end(), "monitor"), kMonitorThreads)
      << ::testing::PrintToString(names);
}

struct EditionCase {
  const char* name;
  bool enterprise;
  bool monitored;
};

class MonitorEditionTest : public MonitorTest, public ::testing::WithParamInterface<EditionCase> {};

TEST_P(MonitorEditionTest, MonitorPortListensOnlyInTheHostedEdition) {
  StartWorld(nullptr, GetParam().enterprise);
  // A completed login shows the start-up sequence is through, monitoring task included.
  EXPECT_EQ(Ssh(world_->Alice(), World::kSpace).exitCode, 1) << daemon_->Stderr();
  // Without a monitor there is nothing to wait for.
  if (GetParam().monitored) WaitForMonitor();
  const auto started = Lines("Start monitoring server on port: " + std::to_string(monitorPort_));
  EXPECT_EQ(started.size(), GetParam().monitored ? 1u : 0u);
  // The port must neither accept connections nor answer HTTP in the enterprise edition, and must
  // do both in the hosted one.
  EXPECT_EQ(PortAccepts(monitorPort_), GetParam().monitored);
  EXPECT_EQ(HttpGet(monitorPort_, "/server-connection").has_value(), GetParam().monitored);
}

INSTANTIATE_TEST_SUITE_P(Editions, MonitorEditionTest,
                         ::testing::Values(EditionCase{"Hosted", false, true},
                                           EditionCase{"Enterprise", true, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace taskoro::testing
