/*
 * Tests the process layer that runs git commands. mergeEnv combines environment entries.
 * processEnviron copies this process's environment without the database settings. ChildProcess
 * starts a program from a ProcessSpec, reports its end, and reaps it. The child tests run real sh
 * scripts with all three streams on /dev/null. They check exit codes and signals, the child's own
 * process group and environment, that only the standard descriptors reach the child, that start
 * errors carry the system's reason, and that destroying a child leaves no zombie.
 */
#include "sshd/handler/channel/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace taskoro::sshd::handler::channel {
namespace {

// Each case lists the entries in order and the merged list expected back.
struct EnvCase {
  const char* name;
  std::vector<std::string> entries;
  std::vector<std::string> want;
};

class MergeEnvTest : public ::testing::TestWithParam<EnvCase> {};

// The cases show that an entry's name runs up to its first '='. A later entry with the same name
// replaces the value in the earlier entry's place, and the entry itself is dropped. Names
// differing only in case or by a prefix are kept apart.
TEST_P(MergeEnvTest, LaterEntryTakesTheEarlierPlace) {
  EXPECT_EQ(mergeEnv(GetParam().entries), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, MergeEnvTest,
    ::testing::Values(EnvCase{"Distinct", {"A=1", "B=2"}, {"A=1", "B=2"}},
                      EnvCase{"OverrideKeepsPosition", {"A=1", "B=2", "A=3"}, {"A=3", "B=2"}},
                      EnvCase{"LastOfSeveralWins", {"A=1", "A=2", "A=3"}, {"A=3"}},
                      EnvCase{"NamesAreCaseSensitive", {"a=1", "A=2"}, {"a=1", "A=2"}},
                      EnvCase{"PrefixIsAnotherName", {"AB=1", "A=2"}, {"AB=1", "A=2"}},
                      EnvCase{"EmptyValue", {"A=1", "A="}, {"A="}},
                      EnvCase{"ValueWithEquals", {"A=x=y", "B=1", "A=z"}, {"A=z", "B=1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A child whose standard streams are /dev/null.
util::Result<ChildProcess> startQuiet(const ProcessSpec& spec) {
  // One descriptor serves as stdin, stdout and stderr. UniqueFd closes it when this function
  // returns.
  const util::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  return ChildProcess::Start(spec, null.Get(), null.Get(), null.Get());
}

ProcessSpec shell(std::string script) {
  // Runs the script with "sh -c", with an empty working directory and the current environment
  // filtered by processEnviron.
  return {"sh", {"sh", "-c", std::move(script)}, "", processEnviron(), true};
}

// A script that exits returns its code. A shell killed by a signal returns 128 plus the signal
// number. For SIGTERM, which is 15, that gives 143.
TEST(ChildProcessTest, WaitReportsExitCodeOrSignal) {
  struct {
    std::string script;
    int want;
  } cases[] = {{"exit 0", 0},
               {"exit 3", 3},
               {"kill -TERM $$", 128 + SIGTERM},
               {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    auto child = startQuiet(shell(c.script));
    ASSERT_TRUE(child.has_value()) << child.error().what();
    auto status = child->Wait();
    ASSERT_TRUE(status.has_value()) << c.script;
    EXPECT_EQ(*status, c.want) << c.script;
    // Calling Wait again after the child was reaped must give the same status, not an error.
    EXPECT_EQ(child->Wait().value_or(-1), *status) << "a second wait answers the same";
  }
}

TEST(ChildProcessTest, LeadsItsOwnProcessGroupWithTheGivenEnvironment) {
  // Field 5 of /proc/PID/stat is the process group ID. It equals the shell's own PID only if the
  // shell leads its group. The script also checks that ONLY comes from the given environment.
  auto spec = shell(R"sh([ "$(cut -d' ' -f5 /proc/$$/stat)" = "$$" ] && [ "$ONLY" = yes ])sh");
  // Replaces the whole environment. PATH is still listed so that the script can find cut.
  spec.Env = {"PATH=/usr/bin:/bin", "ONLY=yes"};
  auto child = startQuiet(spec);
  ASSERT_TRUE(child.has_value()) << child.error().what();
  EXPECT_EQ(child->Wait().value_or(-1), 0);
}

TEST(ChildProcessTest, InheritsOnlyItsThreeStandardStreams) {
  // This descriptor would reach the child unless Start closes every descriptor above 2.
  const util::UniqueFd leaked(::open("/dev/null", O_RDONLY));  // opened without close-on-exec
  ASSERT_TRUE(leaked.Valid());
  // ls lists its three streams and the folder it reads as descriptor 3, nothing else.
  auto child = startQuiet(shell(R"sh([ "$(ls /proc/self/fd | tr '\n' ' ')" = "0 1 2 3 " ])sh"));
  ASSERT_TRUE(child.has_value()) << child.error().what();
  EXPECT_EQ(child->Wait().value_or(-1), 0);
}

TEST(ProcessEnvironTest, LeavesOutTheDatabaseSettings) {
  ::setenv("TASKORO_DB_PASS", "secret", 1);
  ::setenv("TASKORO_DB_USER", "git_ro", 1);
  ::setenv("TASKORO_DEBUG", "false", 1);
  // The variables are set only around this call and removed straight after, so the other tests see
  // an unchanged environment.
  const auto env = processEnviron();
  ::unsetenv("TASKORO_DB_PASS");
  ::unsetenv("TASKORO_DB_USER");
  ::unsetenv("TASKORO_DEBUG");

  auto has = [&env](std::string_view entry) { return std::ranges::find(env, entry) != env.end(); };
  EXPECT_FALSE(has("TASKORO_DB_PASS=secret"));
  EXPECT_FALSE(has("TASKORO_DB_USER=git_ro"));
  EXPECT_TRUE(has("TASKORO_DEBUG=false")) << "other variables pass";
  // Variables outside the TASKORO_DB settings are still passed through.
  EXPECT_TRUE(std::ranges::any_of(env, [](const auto& e) { return e.starts_with("PATH="); }));
}

// Both a missing program and a missing working directory fail with the system error for a missing
// file, and the error text includes it.
TEST(ChildProcessTest, StartFailureCarriesTheSystemReason) {
  struct {
    const char* name;
    ProcessSpec spec;
  } cases[] = {
      {"MissingProgram", {"no-such-program-for-taskoro", {"x"}, "/", {}, true}},
      {"MissingDirectory", {"sh", {"sh", "-c", "true"}, "/no/such/dir/for/taskoro", {}, true}},
  };
  for (const auto& c : cases) {
    auto child = startQuiet(c.spec);
    ASSERT_FALSE(child.has_value()) << c.name;
    EXPECT_NE(child.error().what().find("No such file or directory"), std::string::npos)
        << c.name << ": " << child.error().what();
  }
}

// The child goes out of scope at the closing brace, so its destructor has already run before the
// checks below.
TEST(ChildProcessTest, DestroyingAChildLeavesNoZombie) {
  pid_t pid = 0;
  {
    auto child = startQuiet(shell("exit 0"));
    ASSERT_TRUE(child.has_value());
    pid = child->Pid();
  }
  // A reaped PID is no longer a child of this process, so waitpid returns -1 and there is no /proc
  // entry for it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
  EXPECT_NE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
}

}  // namespace
}  // namespace taskoro::sshd::handler::channel
