#pragma once
// A small service world for end-to-end tests: a database with one space, a project with git
// enabled, a repository on disk, users with keys, and the options that point the daemon at it.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/e2e/keys.hpp"
#include "tests/support/temp_dir.hpp"

namespace taskoro::testing {

// The database the daemon reads in a test.
class WorldDatabase {
 public:
  virtual ~WorldDatabase() = default;
  virtual void Exec(const std::string& sql) = 0;
  // The daemon options (--db-driver ...) that reach this database.
  virtual std::vector<std::string> DaemonOptions() const = 0;
};

// An embedded SQLite file made from the schema.
std::unique_ptr<WorldDatabase> NewSqliteWorldDatabase(const std::string& dir);

class World {
 public:
  static constexpr const char* kSpace = "SPACE";
  static constexpr const char* kProject = "PROJ";
  static constexpr const char* kRepo = "repo";

  // Builds the world in a fresh temporary folder on `db` (SQLite when null).
  explicit World(std::unique_ptr<WorldDatabase> db = nullptr, bool enterprise = false);

  const std::string& Dir() const { return dir_; }
  const std::string& GitRoot() const { return gitRoot_; }
  const std::string& HostKey() const { return hostKey_; }
  // The bare repository of kProject/kRepo on disk.
  std::string RepoPath(const std::string& project = kProject,
                       const std::string& repo = kRepo) const;
  WorldDatabase& Db() { return *db_; }
  // The SSH user name of the clients: the space key in the hosted edition; the enterprise edition
  // ignores it, so there it is one that is no space key.
  std::string SshUser() const { return enterprise_ ? "git" : kSpace; }

  // alice: member of PROJ (role 255); bob: same space, no membership; carol: member through a
  // group; mallory: a key of another space, which only the hosted edition's world holds.
  const KeyPair& Alice() const { return alice_; }
  const KeyPair& Bob() const { return bob_; }
  const KeyPair& Carol() const { return carol_; }
  const KeyPair& Mallory() const { return mallory_; }

  // Adds a bare repository row and directory (with one commit) to `project`.
  void AddRepository(int id, const std::string& project, const std::string& name,
                     bool onDisk = true);
  // Options for a daemon on `port` (and `monitorPort`) serving this world.
  std::vector<std::string> DaemonOptions(int port, int monitorPort) const;

 private:
  void makeRepository(const std::string& path);

  TempDir tempDir_;
  std::string dir_;
  std::string gitRoot_;
  std::string hostKey_;
  bool enterprise_;
  std::unique_ptr<WorldDatabase> db_;
  KeyPair alice_, bob_, carol_, mallory_;
};

}  // namespace taskoro::testing
