#pragma once
// The record that the set-up test of a CTest run leaves for the tests after it: the folder of
// the run's servers and, for each, its process and where clients reach it. Administrators
// connect without a password over the socket in the server's folder.

#include <sys/types.h>

#include <string>

#include "shared/util/error.hpp"

namespace taskoro::testing::db {

// The variable that names the record's file, which CTest sets on the tests that need it.
inline constexpr const char* kRunServersVariable = "TASKORO_TEST_DB_SERVERS";
// Every run's folder starts so; nothing else is ever removed by what a record names.
inline constexpr const char* kRunFolderPrefix = "/tmp/taskoro-test-db-run-";

struct ServerRecord {
  pid_t pid = -1;
  std::string dir;  // data, sockets and log
  std::string host;
  int port = 0;
  std::string socket;  // as in ServerConnection

  bool operator==(const ServerRecord&) const = default;
};

struct RunServers {
  std::string dir;  // holds the folders of both servers
  ServerRecord mariadb;
  ServerRecord postgres;

  bool operator==(const RunServers&) const = default;
};

// Writes the record in one step, so that a reader never sees half of it.
util::Result<void> WriteRunServers(const std::string& path, const RunServers& servers);
util::Result<RunServers> ReadRunServers(const std::string& path);

}  // namespace taskoro::testing::db
