// The record of a run's servers, and the stopping of a server that another process started.

#include "tests/support/db/run_servers.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "shared/util/util.hpp"
#include "tests/support/db/process.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::testing::db {
namespace {

// Every field differs from its default, so a field that was dropped or mixed up on the way back
// breaks the equality.
const RunServers kRun{"/tmp/taskoro-test-db-run-abc",
                      {101, "/tmp/taskoro-test-db-run-abc/mariadb", "127.0.0.1", 3306,
                       "/tmp/taskoro-test-db-run-abc/mariadb/mysqld.sock"},
                      {202, "/tmp/taskoro-test-db-run-abc/postgres", "127.0.0.1", 5433,
                       "/tmp/taskoro-test-db-run-abc/postgres/default-port"}};

// Each test writes over the same file in this binary's scratch directory, which is removed when
// the binary ends.
std::string recordPath() { return ScratchDir() + "/record.txt"; }

TEST(RunServersTest, RecordReadsBackAsWritten) {
  ASSERT_TRUE(WriteRunServers(recordPath(), kRun));
  const auto read = ReadRunServers(recordPath());
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_TRUE(*read == kRun);
}

TEST(RunServersTest, DamagedRecordNamesTheFirstBadKey) {
  const struct {
    const char* name;
    std::string line;
    std::string replacement;
    std::string key;
  } cases[] = {
      {"missing", "postgres.port=5433\n", "", "postgres.port"},
      {"not a number", "mariadb.port=3306", "mariadb.port=33o6", "mariadb.port"},
      {"not positive", "mariadb.pid=101", "mariadb.pid=-1", "mariadb.pid"},
      {"empty", "dir=/tmp/taskoro-test-db-run-abc\n", "dir=\n", "dir"},
  };
  // Written once, so every case damages a fresh copy of this text rather than the previous case's
  // file.
  ASSERT_TRUE(WriteRunServers(recordPath(), kRun));
  const auto text = util::LoadDataFrom(recordPath());
  ASSERT_TRUE(text);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = *text;
    const auto at = damaged.find(c.line);
    ASSERT_NE(at, std::string::npos);
    // An empty replacement removes the whole line, including its newline, so the "missing" case
    // drops postgres.port entirely.
    std::ofstream(recordPath()) << damaged.replace(at, c.line.size(), c.replacement);
    const auto read = ReadRunServers(recordPath());
    ASSERT_FALSE(read);
    // The message must name exactly the damaged key, e.g. "no valid mariadb.pid" for the pid of
    // -1.
    EXPECT_NE(read.error().what().find("no valid " + c.key), std::string::npos)
        << read.error().what();
  }
  // A file that does not exist fails when it is loaded, before any field is read.
  EXPECT_FALSE(ReadRunServers(ScratchDir() + "/no-such-record.txt"));
}

// A process standing in for a server, its command line naming `marker` once it runs.
pid_t startStandIn(const std::string& marker) {
  // The marker is the script's $0, so it is never run but appears in the command line; the ':'
  // after sleep leaves the shell work to do, so it stays as this process.
  auto pid = Spawn({"sh", "-c", "sleep 30; :", marker}, ScratchDir() + "/stand-in.log");
  EXPECT_TRUE(pid) << pid.error().what();
  // Returning -1 lets the caller's ASSERT_GT end the case.
  if (!pid) return -1;
  // Until the exec, the child shows this binary's command line.
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto command = util::LoadDataFrom("/proc/" + std::to_string(*pid) + "/cmdline");
        // The command line is NUL-separated, but the marker is one argument, so a plain find still
        // matches it.
        return command && command->find(marker) != std::string::npos;
      },
      std::chrono::seconds(5)));
  return *pid;
}

TEST(StopForeignProcessTest, StopsOnlyAProcessWhoseCommandLineNamesTheMarker) {
  const struct {
    const char* name;
    std::string marker;
    bool stopped;
  } cases[] = {
      {"named", "/tmp/taskoro-test-db-run-abc", true},
      // A reused number now belongs to another program.
      {"another", "/tmp/taskoro-test-db-run-xyz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The process always names the "abc" mariadb folder: the "named" marker is a prefix of it and
    // matches, and the "xyz" one does not.
    const pid_t pid = startStandIn("/tmp/taskoro-test-db-run-abc/mariadb");
    ASSERT_GT(pid, 0);
    StopForeignProcess(pid, SIGTERM, c.marker);
    // A stopped process has ended or become a zombie, which Exited reaps, giving true; a spared
    // one is still running, giving false.
    EXPECT_EQ(Exited(pid), c.stopped);
    // The spared process is killed and reaped so it does not outlive the case.
    if (!c.stopped) StopProcess(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace taskoro::testing::db
