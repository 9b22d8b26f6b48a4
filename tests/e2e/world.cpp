/*
 * Builds a throwaway service world for end-to-end tests in a fresh temporary directory. The
 * constructor makes a host key and four user keys, writes the space, user, key, project and
 * membership rows into the database, and seeds one bare repository on disk. Every external step
 * goes through mustRun, so the first failing tool aborts construction with an exception.
 * DaemonOptions then joins the database's own options with the git root, host key and ports, so a
 * daemon started with them reads the same rows and directories.
 */
#include "tests/e2e/world.hpp"

#include <filesystem>
#include <stdexcept>

#include "tests/support/e2e/daemon.hpp"
#include "tests/support/e2e/process.hpp"
#include "tests/support/files.hpp"

namespace taskoro::testing {
namespace {

// Throws std::runtime_error with argv[0] and the command's stderr on any nonzero exit, so a failed
// setup step stops construction instead of leaving a half-built world; argv must not be empty.
void mustRun(const std::vector<std::string>& argv, const CommandOptions& options = {}) {
  const auto result = RunCommand(argv, options);
  if (result.exitCode != 0) {
    throw std::runtime_error(argv[0] + " failed: " + result.err);
  }
}

// The database is the file <dir>/taskoro.db, and the constructor loads the schema from the source
// tree before any rows can be inserted.
class SqliteWorldDatabase final : public WorldDatabase {
 public:
  explicit SqliteWorldDatabase(const std::string& dir) : path_(dir + "/taskoro.db") {
    Exec(ReadFile(SourceDir() + "/schema/sqlite.sql"));
  }
  // Each call starts the sqlite3 command-line tool and feeds the SQL on stdin; with -bail the
  // first failing statement stops the script, and the nonzero exit makes mustRun throw.
  void Exec(const std::string& sql) override {
    mustRun({"sqlite3", "-bail", path_}, {.input = sql});
  }
  // Points the daemon at the same file that Exec writes to, so the rows the tests insert are the
  // ones the daemon reads.
  std::vector<std::string> DaemonOptions() const override {
    return {"--db-driver", "sqlite3", "--db-name", path_};
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<WorldDatabase> NewSqliteWorldDatabase(const std::string& dir) {
  return std::make_unique<SqliteWorldDatabase>(dir);
}

// Members initialise in declaration order, so tempDir_ exists before dir_ reads its path, and
// gitRoot_ and hostKey_ are built from dir_; a null db falls back to SQLite in that same
// directory.
World::World(std::unique_ptr<WorldDatabase> db, bool enterprise)
    : dir_(tempDir_.Path().string()),
      gitRoot_(dir_ + "/git"),
      hostKey_(dir_ + "/host_ed25519"),
      enterprise_(enterprise),
      db_(db ? std::move(db) : NewSqliteWorldDatabase(dir_)) {
  // The empty passphrase (-N "") lets the daemon load the host key without a prompt.
  mustRun({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey_});
  alice_ = GenerateKey(dir_, "alice");
  bob_ = GenerateKey(dir_, "bob");
  carol_ = GenerateKey(dir_, "carol", "rsa");
  mallory_ = GenerateKey(dir_, "mallory");
  // The key rows use the fingerprints, so the keys must exist before this insert; the fourth user
  // is in space 2, whose row exists only outside enterprise.
  db_->Exec(
      "INSERT INTO space (id, space_key) VALUES (1, 'SPACE');\n"
      "INSERT INTO users (id, user_id, space_id, role_type, disabled) VALUES "
      "(10, 'alice', 1, 255, 0), (11, 'bob', 1, 255, 0), (12, 'carol', 1, 94, 0), "
      "(13, 'mallory', 2, 255, 0);\n"
      "INSERT INTO user_ssh_key (user_id, fingerprint) VALUES "
      "(10, '" +
      alice_.fingerprint + "'), (11, '" + bob_.fingerprint +
      "'), "
      "(12, '" +
      carol_.fingerprint + "'), (13, '" + mallory_.fingerprint +
      "');\n"
      "INSERT INTO project (id, project_key, space_id) VALUES (100, 'PROJ', 1);\n"
      "INSERT INTO git (project_id, type) VALUES (100, 2);\n"
      "INSERT INTO project_user (project_id, user_id) VALUES (100, 10);\n"
      "INSERT INTO party_user (party_id, user_id) VALUES (500, 12);\n"
      "INSERT INTO project_party (project_id, party_id) VALUES (100, 500);\n");
  // An enterprise installation holds one space; of several, the daemon may take any.
  if (!enterprise_) db_->Exec("INSERT INTO space (id, space_key) VALUES (2, 'OTHER');");
  // AddRepository looks up the project id by key, so it must run after the project row is inserted
  // above.
  AddRepository(1000, kProject, kRepo);
}

// With gitRoot /t/git this gives /t/git/SPACE/PROJ/repo.git in the hosted edition, and
// /t/git/PROJ/repo.git in enterprise, which has no space level.
std::string World::RepoPath(const std::string& project, const std::string& repo) const {
  const std::string spaceLevel = enterprise_ ? "" : std::string("/") + kSpace;
  return gitRoot_ + spaceLevel + "/" + project + "/" + repo + ".git";
}

void World::AddRepository(int id, const std::string& project, const std::string& name,
                          bool onDisk) {
  // INSERT ... SELECT finds the project id by its key; an unknown key inserts no row and raises no
  // error.
  db_->Exec("INSERT INTO repository (id, project_id, name) SELECT " + std::to_string(id) +
            ", id, '" + name + "' FROM project WHERE project_key = '" + project + "';\n");
  if (onDisk) makeRepository(RepoPath(project, name));
}

// Seeds the bare repository through a scratch repository that commits a README and pushes it, so
// clients find refs/heads/main.
void World::makeRepository(const std::string& path) {
  std::filesystem::create_directories(path);
  mustRun({"git", "init", "-q", "--bare", "-b", "main", path});
  const std::string work = dir_ + "/seed";
  // Clears any leftover scratch folder first, because every repository reuses <dir>/seed; the
  // folder is removed again at the end.
  std::filesystem::remove_all(work);
  mustRun({"git", "init", "-q", "-b", "main", work});
  WriteFile(work + "/README", "hello\n");
  // Passing the identity with -c lets the commit succeed without any user or global git
  // configuration.
  const std::vector<std::string> identity{"-c", "user.name=Seed", "-c",
                                          "user.email=seed@example.com"};
  std::vector<std::string> commit{"git", "-C", work};
  commit.insert(commit.end(), identity.begin(), identity.end());
  commit.insert(commit.end(), {"commit", "-q", "-m", "seed"});
  mustRun({"git", "-C", work, "add", "README"});
  mustRun(commit);
  mustRun({"git", "-C", work, "push", "-q", path, "main"});
  std::filesystem::remove_all(work);
}

// The database options come first, then the paths and ports; the --enterprise flag is added only
// for an enterprise world.
std::vector<std::string> World::DaemonOptions(int port, int monitorPort) const {
  std::vector<std::string> options = db_->DaemonOptions();
  options.insert(options.end(),
                 {"--git-root-path", gitRoot_, "--private-key-path", hostKey_, "--git-ssh-port",
                  std::to_string(port), "--git-ssh-monitor-port", std::to_string(monitorPort)});
  if (enterprise_) options.push_back("--enterprise");
  return options;
}

}  // namespace taskoro::testing
