/*
 * Checks that NewTaskoroGitSSHDConfig turns a ParsedOptions into its App, Git, DB, Logger and
 * Limit records, each read here through a pointer, and what it writes to the stream it is given.
 * One test builds from default options, one sets every option to a non-default value, and a
 * fixture with a temporary directory feeds it conn limiter files of different shapes. The output
 * stream is the only place a failed limiter read shows, so each case compares it with the one
 * expected complaint line or with nothing.
 */
#include "sshd/config/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace taskoro::sshd::config {
namespace {

namespace fs = std::filesystem;

// With no limiter path, Limit must equal a default-constructed ConnLimiterConfig, ConfigPath
// included, and the stream must stay empty.
TEST(NewTaskoroGitSSHDConfigTest, DefaultsFillEveryRecordAndPrintNothing) {
  std::ostringstream out;
  const auto cfg = NewTaskoroGitSSHDConfig(ParsedOptions{}, out);

  EXPECT_EQ(*cfg.App, (ApplicationConfig{.Debug = false,
                                         .BaseDomain = "localhost",
                                         .Port = 2222,
                                         .MonitorPort = 2223,
                                         .PrivateKeyPath = "",
                                         .BetaSpaces = {},
                                         .Enterprise = false}));
  EXPECT_EQ(*cfg.Git, (model::GitConfig{.RootDirPath = "/data/git", .BinPath = "/usr/bin/git"}));
  // ConnMaxLifetime is compared as a chrono duration, so one minute here equals the default in
  // whatever unit the record stores it.
  EXPECT_EQ(*cfg.DB, (model::DatabaseConfig{.DriverName = "mysql",
                                            .Username = "root",
                                            .Password = "",
                                            .Name = "taskoro",
                                            .Protocol = "tcp",
                                            .Hostname = "localhost",
                                            .Port = 3306,
                                            .Parameter = "parseTime=true",
                                            .MaxOpenConns = 50,
                                            .MaxIdleConns = 50,
                                            .ConnMaxLifetime = std::chrono::minutes(1)}));
  EXPECT_EQ(*cfg.Logger, model::LoggerConfig{.Debug = false});
  EXPECT_EQ(*cfg.Limit, model::ConnLimiterConfig{});
  EXPECT_EQ(out.str(), "");
}

// Every option differs from its default, so a field wired to the wrong option or left at its
// default fails here. The limiter path stays empty and Limit is not checked; the file cases below
// cover it.
TEST(NewTaskoroGitSSHDConfigTest, EveryOptionReachesItsField) {
  const ParsedOptions options{
      .Debug = true,
      .DBDriver = "postgres",
      .DBName = "name",
      .DBUser = "user",
      .DBPass = "pass",
      .DBHost = "host",
      .DBPort = 5432,
      .DBParam = "param",
      .DBProtocol = "unix",
      .DBMaxOpenConns = 7,
      .DBMaxIdleConns = 3,
      .DBConnMaxLifetime = std::chrono::seconds(90),
      .GitRootPath = "/root",
      .GitBinPath = "/bin/git",
      .BaseDomain = "example.com",
      .GitSSHPort = 22,
      .GitSSHMonitorPort = 23,
      .PrivateKeyPath = "/key",
      .GitBetaSpaces = {"A", "B"},
      .ConnLimiterConfigPath = "",
      .Enterprise = true,
  };
  std::ostringstream out;
  const auto cfg = NewTaskoroGitSSHDConfig(options, out);

  EXPECT_EQ(*cfg.App, (ApplicationConfig{.Debug = true,
                                         .BaseDomain = "example.com",
                                         .Port = 22,
                                         .MonitorPort = 23,
                                         .PrivateKeyPath = "/key",
                                         .BetaSpaces = {"A", "B"},
                                         .Enterprise = true}));
  EXPECT_EQ(*cfg.Git, (model::GitConfig{.RootDirPath = "/root", .BinPath = "/bin/git"}));
  // A lifetime of 90 seconds must come through as the same span, not rounded to minutes.
  EXPECT_EQ(*cfg.DB, (model::DatabaseConfig{.DriverName = "postgres",
                                            .Username = "user",
                                            .Password = "pass",
                                            .Name = "name",
                                            .Protocol = "unix",
                                            .Hostname = "host",
                                            .Port = 5432,
                                            .Parameter = "param",
                                            .MaxOpenConns = 7,
                                            .MaxIdleConns = 3,
                                            .ConnMaxLifetime = std::chrono::seconds(90)}));
  // Logger.Debug follows the same Debug option as App.Debug.
  EXPECT_EQ(*cfg.Logger, model::LoggerConfig{.Debug = true});
}

// Gives each test its own temporary directory to hold the limiter file.
class LimiterFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(LimiterFileTest, ReadsTheNamedFile) {
  const model::Limiter entry{"SPACE", "PROJ", "repo", 5, 1};
  // Each case writes limits.yml or leaves it out, then compares Limit and the printed output. A
  // missing file or broken YAML falls back to defaults and complains, an empty file gives defaults
  // silently, unknown keys are ignored, a value of the wrong type keeps the fields that did read
  // but still complains, and a configpath key in the file is overwritten.
  const struct {
    std::string name;
    std::optional<std::string> content;  // no file when absent
    model::ConnLimiterConfig want;       // ConfigPath aside
    // Whether the single complaint line naming the path is expected.
    bool complains;
  } cases[] = {
      {"missing file", std::nullopt, {}, true},
      {"empty file", "", {}, false},
      {"not YAML", "enabled: true\nlimiters: [\n", {}, true},
      {"full",
       "enabled: true\nblock_deadline: 30\nlimiters:\n  - space_key: SPACE\n"
       "    project_key: PROJ\n    repo_name: repo\n    max_upload_size: 5\n"
       "    max_receive_size: 1\n",
       {.Enabled = true, .Limiters = {entry}, .BlockDeadLine = 30},
       false},
      {"only enabled", "enabled: true\n", {.Enabled = true}, false},
      {"unknown keys",
       "enabled: true\nwhatever: 1\nlimiters:\n  - repo_name: repo\n    other: x\n",
       {.Enabled = true, .Limiters = {{.RepoName = "repo"}}},
       false},
      {"misfit value keeps the other fields",
       "enabled: true\nblock_deadline: forever\nlimiters:\n  - repo_name: repo\n",
       {.Enabled = true, .Limiters = {{.RepoName = "repo"}}},
       true},
      {"config path in the file never survives", "configpath: /elsewhere\n", {}, false},
  };
  // Every case reuses one path, so the file is removed first; otherwise a case that writes no file
  // would read the one left by an earlier case.
  for (const auto& c : cases) {
    const std::string path = dir_.File("limits.yml");
    fs::remove(path);
    if (c.content) testing::WriteFile(path, *c.content);
    std::ostringstream out;

    const auto cfg = NewTaskoroGitSSHDConfig(ParsedOptions{.ConnLimiterConfigPath = path}, out);

    // The expectation takes the path as ConfigPath because the built config records the path it
    // was given, whether the file is missing, broken or names another path.
    auto want = c.want;
    want.ConfigPath = path;
    // On a mismatch the case name and Limit's own String() go into the failure message.
    EXPECT_EQ(*cfg.Limit, want) << c.name << ": " << cfg.Limit->String();
    // A read failure does not stop the config from being built; it only prints this one line
    // ending in a newline.
    EXPECT_EQ(out.str(),
              c.complains ? "could not read a conn limiter config file: " + path + "\n" : "")
        << c.name;
  }
}

}  // namespace
}  // namespace taskoro::sshd::config
