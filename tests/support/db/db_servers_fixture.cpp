// The MariaDB and PostgreSQL servers that the database tests of one CTest run share, as the
// run's set-up and clean-up tests:
//   db_servers_fixture start FILE   starts both and writes their record to FILE
//   db_servers_fixture stop FILE    stops what FILE records and removes its folder and FILE
// Both first stop what FILE records, so that servers left by a run that was killed go.

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/db/run_servers.hpp"
#include "tests/support/db/test_servers.hpp"

namespace taskoro::testing::db {
namespace {

void stopRun(const RunServers& run) {
  if (run.mariadb.pid > 0) StopMariaDb(run.mariadb);
  if (run.postgres.pid > 0) StopPostgres(run.postgres);
  // A damaged record must not name any other folder to remove.
  if (run.dir.starts_with(kRunFolderPrefix) && run.dir.find("..") == std::string::npos) {
    std::error_code ignored;
    std::filesystem::remove_all(run.dir, ignored);
  }
}

void stopRecorded(const std::string& path) {
  if (!std::filesystem::exists(path)) return;
  if (auto run = ReadRunServers(path)) {
    stopRun(*run);
  } else {
    fmt::print(stderr, "ignoring the record of earlier servers: {}\n", run.error().what());
  }
  std::filesystem::remove(path);
}

util::Result<RunServers> startRun() {
  std::string dir = std::string(kRunFolderPrefix) + "XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return util::Fail("cannot make a folder in /tmp");
  // The PostgreSQL server runs under another account when we are root.
  chmod(dir.c_str(), 0755);
  RunServers run{dir, {}, {}};
  auto mariadb = StartMariaDb(dir + "/mariadb", Lifetime::TestRun);
  if (!mariadb) {
    stopRun(run);
    return std::unexpected(mariadb.error());
  }
  run.mariadb = (*mariadb)->Record();
  auto postgres = StartPostgres(dir + "/postgres", Lifetime::TestRun);
  if (!postgres) {
    stopRun(run);
    return std::unexpected(postgres.error());
  }
  run.postgres = (*postgres)->Record();
  return run;
}

int start(const std::string& path) {
  auto run = startRun();
  if (!run) {
    fmt::print(stderr, "cannot start the test database servers: {}\n", run.error().what());
    return 1;
  }
  if (auto written = WriteRunServers(path, *run); !written) {
    stopRun(*run);
    fmt::print(stderr, "{}\n", written.error().what());
    return 1;
  }
  fmt::print("MariaDB on {}:{}, PostgreSQL on {}:{}, in {}; record in {}\n", run->mariadb.host,
             run->mariadb.port, run->postgres.host, run->postgres.port, run->dir, path);
  return 0;
}

}  // namespace
}  // namespace taskoro::testing::db

int main(int argc, char** argv) {
  using namespace taskoro::testing::db;
  const std::string_view mode = argc == 3 ? argv[1] : "";
  if (mode != "start" && mode != "stop") {
    std::fprintf(stderr, "usage: %s start|stop FILE\n", argv[0]);
    return 2;
  }
  stopRecorded(argv[2]);
  return mode == "start" ? start(argv[2]) : 0;
}
