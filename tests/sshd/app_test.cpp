/*
 * Tests the sshd command line that NewApp builds: each option is read from its TASKORO_ variable,
 * then from the command line, into ParsedOptions passed to the action, whose return value becomes
 * the exit status. run() drives App::Run with captured output and records what the action
 * received, so every test checks the status, both streams and whether the action ran.
 * Parameterised cases cover the accepted syntax and how sources combine; the remaining tests cover
 * help, version, the help screen's wording and order, and both failure paths. A bad variable is
 * reported on stderr, a bad command line as "Incorrect Usage." with help on stdout.
 */
#include "sshd/cli/app.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>

namespace taskoro::sshd::cli {
namespace {

using config::ParsedOptions;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so it takes only texts that parse.
util::Cidr network(std::string_view text) { return *util::Cidr::Parse(text); }

// The exact output of every version request, trailing newline included.
constexpr std::string_view versionLine = "taskoro-git-sshd-go version sshd-1.1.9 9f4a033\n";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::optional<ParsedOptions> options;  // what the action received, if it ran
};

// Puts a program path in front of args, so callers pass only what follows the program name, and
// runs the app with string streams for stdout and stderr; actionStatus is what the action returns.
Outcome run(std::vector<std::string> args, const Environment& environment = {},
            int actionStatus = 0) {
  Outcome outcome;
  // The action captures outcome by reference, which holds because app does not outlive this call.
  const App app = NewApp([&](const ParsedOptions& options) {
    outcome.options = options;
    return actionStatus;
  });
  args.insert(args.begin(), "/usr/sbin/taskoro-git-sshd");
  std::ostringstream out;
  std::ostringstream err;
  outcome.status = app.Run(args, environment, out, err);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// The reference screen that every help request and every usage error must reproduce exactly.
std::string helpScreen() { return run({"--help"}).out; }

// One parameterised case; want edits default ParsedOptions, so a case names only the fields it
// changes.
struct ValueCase {
  std::string name;
  std::vector<std::string> args;
  Environment environment;
  std::function<void(ParsedOptions&)> want;  // applied to the defaults
};

class OptionValueTest : public ::testing::TestWithParam<ValueCase> {};

// A successful parse must run the action, exit 0, print nothing on either stream and pass options
// equal to the defaults after the case's edits.
TEST_P(OptionValueTest, ActionReceivesTheValue) {
  const auto& c = GetParam();
  const Outcome got = run(c.args, c.environment);
  ParsedOptions want;
  c.want(want);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
  ASSERT_TRUE(got.options.has_value());
  EXPECT_TRUE(*got.options == want);
}

// Values that all differ from their defaults, so the two full cases below show each listed option
// reaching its own field; the hardening options stay at their defaults here.
const ParsedOptions everyOption{
    .Debug = true,
    .DBDriver = "postgres",
    .DBName = "name",
    .DBUser = "user",
    .DBPass = "pass",
    .DBHost = "host",
    .DBPort = 5432,
    .DBParam = "sslmode=disable",
    .DBProtocol = "unix",
    .DBMaxOpenConns = 7,
    .DBMaxIdleConns = 3,
    .DBConnMaxLifetime = 90s,
    .GitRootPath = "/repos",
    .GitBinPath = "/opt/git",
    .BaseDomain = "example.com",
    .GitSSHPort = 22,
    .GitSSHMonitorPort = 23,
    .MonitorAllow = {network("10.0.0.0/8"), network("2001:db8::/32")},
    .PrivateKeyPath = "/key",
    .GitBetaSpaces = {"A", "B"},
    .ConnLimiterConfigPath = "/limits.yml",
    .Enterprise = true,
    .ProxyProtocol = true,
    .ProxyProtocolFrom = {"10.0.0.5", "10.0.8.0/24"},
    .KexAlgorithms = {{"curve25519-sha256", "ecdh-sha2-nistp256"}},
};

// Instances are named after their cases. A variable beats the default, the command line beats a
// variable, and the last occurrence wins. A value-taking option takes the next argument even if it
// starts with a dash. Parsing stops at the first non-option argument or after "--", and a lone "-"
// counts as an argument. "help" after another argument is just an argument. --help=false and -v=0
// simply run the action. Variable names must match exactly, case included.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionValueTest,
    ::testing::Values(
        ValueCase{"Defaults", {}, {}, [](ParsedOptions&) {}},
        ValueCase{"EveryOptionFromTheCommandLine",
                  {"--debug",
                   "--db-driver",
                   "postgres",
                   "--db-name",
                   "name",
                   "--db-user",
                   "user",
                   "--db-pass",
                   "pass",
                   "--db-host",
                   "host",
                   "--db-port",
                   "5432",
                   "--db-param",
                   "sslmode=disable",
                   "--db-protocol",
                   "unix",
                   "--db-max-open-conns",
                   "7",
                   "--db-max-idle-conns",
                   "3",
                   "--db-conn-max-lifetime",
                   "90s",
                   "--git-root-path",
                   "/repos",
                   "--git-bin-path",
                   "/opt/git",
                   "--base-domain",
                   "example.com",
                   "--git-ssh-port",
                   "22",
                   "--git-ssh-monitor-port",
                   "23",
                   "--monitor-allow",
                   "10.0.0.0/8",
                   "--monitor-allow=2001:db8::/32",
                   "--private-key-path",
                   "/key",
                   "--git-beta-spaces",
                   "A",
                   "--git-beta-spaces",
                   "B",
                   "--conn-limiter-config-path",
                   "/limits.yml",
                   "--enterprise",
                   "--proxy-protocol",
                   "--proxy-protocol-from",
                   "10.0.0.5",
                   "--proxy-protocol-from=10.0.8.0/24",
                   "--kex-algorithms",
                   "curve25519-sha256,ecdh-sha2-nistp256"},
                  {},
                  [](ParsedOptions& o) { o = everyOption; }},
        ValueCase{"EveryOptionFromItsVariable",
                  {},
                  {{"TASKORO_DEBUG", "true"},
                   {"TASKORO_DB_DRIVER", "postgres"},
                   {"TASKORO_DB_NAME", "name"},
                   {"TASKORO_DB_USER", "user"},
                   {"TASKORO_DB_PASS", "pass"},
                   {"TASKORO_DB_HOST", "host"},
                   {"TASKORO_DB_PORT", "5432"},
                   {"TASKORO_DB_PARAM", "sslmode=disable"},
                   {"TASKORO_DB_PROTOCOL", "unix"},
                   {"TASKORO_DB_MAX_OPEN_CONNS", "7"},
                   {"TASKORO_DB_MAX_IDLE_CONNS", "3"},
                   {"TASKORO_DB_CONN_MAX_LIFETIME", "90s"},
                   {"TASKORO_GIT_ROOT_PATH", "/repos"},
                   {"TASKORO_GIT_BIN_PATH", "/opt/git"},
                   {"TASKORO_DOMAIN", "example.com"},
                   {"TASKORO_GIT_SSH_PORT", "22"},
                   {"TASKORO_GIT_SSH_MONITOR_PORT", "23"},
                   {"TASKORO_MONITOR_ALLOW", "10.0.0.0/8,2001:db8::/32"},
                   {"TASKORO_GIT_PRIVATE_KEY_PATH", "/key"},
                   {"TASKORO_GIT_BETA_SPACES", "A,B"},
                   {"TASKORO_CONN_LIMITER_CONFIG_PATH", "/limits.yml"},
                   {"TASKORO_ENTERPRISE", "1"},
                   {"TASKORO_PROXY_PROTOCOL", "true"},
                   {"TASKORO_PROXY_PROTOCOL_FROM", "10.0.0.5, 10.0.8.0/24"},
                   {"TASKORO_KEX_ALGORITHMS", "curve25519-sha256, ecdh-sha2-nistp256"}},
                  [](ParsedOptions& o) { o = everyOption; }},
        ValueCase{"VariableOverDefault",
                  {},
                  {{"TASKORO_DB_PORT", "3307"}},
                  [](ParsedOptions& o) { o.DBPort = 3307; }},
        ValueCase{"CommandLineOverVariable",
                  {"--db-port", "3308"},
                  {{"TASKORO_DB_PORT", "3307"}},
                  [](ParsedOptions& o) { o.DBPort = 3308; }},
        ValueCase{"LastOccurrenceWins",
                  {"--db-port", "1", "--db-port", "2"},
                  {},
                  [](ParsedOptions& o) { o.DBPort = 2; }},
        ValueCase{"OneDashAndEquals",
                  {"-db-port=3307", "-db-host", "db"},
                  {},
                  [](ParsedOptions& o) {
                    // One dash works like two, with either '=' or the next argument as the value.
                    o.DBPort = 3307;
                    o.DBHost = "db";
                  }},
        ValueCase{"TwoDashesAndEquals",
                  {"--db-port=3307", "--db-pass=a=b"},
                  {},
                  [](ParsedOptions& o) {
                    // Only the first '=' ends the name, so the value keeps the rest: "a=b".
                    o.DBPort = 3307;
                    o.DBPass = "a=b";
                  }},
        ValueCase{
            "EmptyValueAfterEquals", {"--db-host="}, {}, [](ParsedOptions& o) { o.DBHost = ""; }},
        ValueCase{"NextArgumentTakenEvenWithADash",
                  {"--db-pass", "-secret"},
                  {},
                  [](ParsedOptions& o) { o.DBPass = "-secret"; }},
        ValueCase{"IntegerBases",
                  {"--db-port", "0x10", "--git-ssh-port=0o10", "--git-ssh-monitor-port", "010",
                   "--db-max-open-conns", "0b10", "--db-max-idle-conns", "-1"},
                  {},
                  [](ParsedOptions& o) {
                    // Integer prefixes: 0x10 gives 16, 0o10 gives 8, a leading zero means octal so
                    // 010 gives 8, and 0b10 gives 2; a minus sign is accepted, giving -1.
                    o.DBPort = 16;
                    o.GitSSHPort = 8;
                    o.GitSSHMonitorPort = 8;
                    o.DBMaxOpenConns = 2;
                    o.DBMaxIdleConns = -1;
                  }},
        ValueCase{"IntegerBasesFromVariables",
                  {},
                  {{"TASKORO_DB_PORT", "0x10"}, {"TASKORO_GIT_SSH_PORT", "-0b11"}},
                  [](ParsedOptions& o) {
                    // Variables take the same prefixes, with the sign before the prefix: -0b11
                    // gives -3.
                    o.DBPort = 16;
                    o.GitSSHPort = -3;
                  }},
        ValueCase{"DurationForms",
                  {"--db-conn-max-lifetime=-1.5s"},
                  {{"TASKORO_DB_CONN_MAX_LIFETIME", "1h30m"}},
                  [](ParsedOptions& o) { o.DBConnMaxLifetime = -1500ms; }},
        ValueCase{
            "HardeningOptions",
            {"--login-grace-time=2s", "--max-startups", "10:30:60", "--per-source-max-startups=0"},
            {{"TASKORO_MAX_STARTUPS", "5"},
             {"TASKORO_SHUTDOWN_TIMEOUT", "3s"},
             {"TASKORO_EVENT_LOOPS", "3"}},
            [](ParsedOptions& o) {
              // Sources mix per option: --max-startups 10:30:60 overrides the variable's 5 and
              // fills Start, Rate and Full in that order, while event loops and the shutdown
              // timeout come only from their variables.
              o.EventLoops = 3;
              o.LoginGraceTime = 2s;
              o.MaxStartups = {.Start = 10, .Rate = 30, .Full = 60};
              o.PerSourceMaxStartups = 0;
              o.ShutdownTimeout = 3s;
            }},
        ValueCase{"HardeningOptionsFromVariables",
                  {},
                  {{"TASKORO_LOGIN_GRACE_TIME", "0"},
                   {"TASKORO_MAX_STARTUPS", "7"},
                   {"TASKORO_PER_SOURCE_MAX_STARTUPS", "3"}},
                  [](ParsedOptions& o) {
                    // A single max-startups number n means n:100:n, so 7 gives Start 7, Rate 100,
                    // Full 7. A duration of 0 needs no unit, while 90 is refused for a missing
                    // one. The DurationForms case above shows a signed fraction (-1.5s) overriding
                    // a compound variable (1h30m).
                    o.LoginGraceTime = 0s;
                    o.MaxStartups = {.Start = 7, .Rate = 100, .Full = 7};
                    o.PerSourceMaxStartups = 3;
                  }},
        ValueCase{"DurationFromVariable",
                  {},
                  {{"TASKORO_DB_CONN_MAX_LIFETIME", "90s"}},
                  [](ParsedOptions& o) { o.DBConnMaxLifetime = 90s; }},
        ValueCase{"BooleanEqualsFalseOverVariable",
                  {"-debug=false", "--enterprise=0"},
                  {{"TASKORO_DEBUG", "true"}, {"TASKORO_ENTERPRISE", "T"}},
                  [](ParsedOptions&) {}},
        ValueCase{"BooleanEqualsTrue",
                  {"--enterprise=True"},
                  {},
                  [](ParsedOptions& o) { o.Enterprise = true; }},
        ValueCase{"BooleanTakesNoNextArgument",
                  {"--debug", "false", "--db-port", "1"},
                  {},
                  [](ParsedOptions& o) { o.Debug = true; }},
        ValueCase{"EmptyBooleanVariableIsFalse",
                  {},
                  {{"TASKORO_DEBUG", ""}, {"TASKORO_ENTERPRISE", ""}},
                  [](ParsedOptions&) {}},
        ValueCase{"EmptyTextVariableCountsAsSet",
                  {},
                  {{"TASKORO_DB_HOST", ""}, {"TASKORO_DB_DRIVER", ""}},
                  [](ParsedOptions& o) {
                    // An empty text variable is set and replaces the default with "", whereas an
                    // empty boolean variable reads as false and an empty int or duration variable
                    // stops the start. Booleans accept forms such as true, True, T, 1, false and
                    // 0. A bare boolean flag takes no next argument, so in "--debug false" the
                    // "false" ends parsing before "--db-port 1".
                    o.DBHost = "";
                    o.DBDriver = "";
                  }},
        ValueCase{"ListVariableSplitAndTrimmed",
                  {},
                  {{"TASKORO_GIT_BETA_SPACES", "A, B,,C"}},
                  [](ParsedOptions& o) {
                    // List variables are split at commas and each item trimmed, with empty items
                    // kept: "A, B,,C" gives A, B, "", C, and an empty variable gives one empty
                    // item.
                    o.GitBetaSpaces = {"A", "B", "", "C"};
                  }},
        ValueCase{"EmptyListVariableHoldsOneEmptyText",
                  {},
                  {{"TASKORO_GIT_BETA_SPACES", ""}},
                  [](ParsedOptions& o) { o.GitBetaSpaces = {""}; }},
        ValueCase{"ListOccurrencesTakenUnchanged",
                  {"--git-beta-spaces", " a,b ", "-git-beta-spaces="},
                  {},
                  [](ParsedOptions& o) {
                    // A command-line value is one list item taken as written, neither split nor
                    // trimmed, and an empty value adds an empty item.
                    o.GitBetaSpaces = {" a,b ", ""};
                  }},
        ValueCase{"CommandLineAddsToTheListVariable",
                  {"--git-beta-spaces", "X", "--git-beta-spaces=Y"},
                  {{"TASKORO_GIT_BETA_SPACES", "A, B"}},
                  [](ParsedOptions& o) {
                    // Command-line items are appended after the variable's items instead of
                    // replacing them.
                    o.GitBetaSpaces = {"A", "B", "X", "Y"};
                  }},
        ValueCase{"NetworkVariableSplitAndTrimmed",
                  {},
                  {{"TASKORO_MONITOR_ALLOW", "192.0.2.0/24, 2001:db8::7 ,::ffff:10.0.0.0/104"}},
                  [](ParsedOptions& o) {
                    o.MonitorAllow = {network("192.0.2.0/24"), network("2001:db8::7/128"),
                                      network("10.0.0.0/8")};
                  }},
        ValueCase{"EmptyNetworkVariableIsNoNetwork",
                  {},
                  {{"TASKORO_MONITOR_ALLOW", ""}},
                  [](ParsedOptions&) {}},
        ValueCase{"CommandLineAddsToTheNetworkVariable",
                  {"--monitor-allow", "192.0.2.9"},
                  {{"TASKORO_MONITOR_ALLOW", "10.0.0.0/8"}},
                  [](ParsedOptions& o) {
                    // The command-line network is appended after the variable's, and the bare IPv4
                    // address becomes /32.
                    o.MonitorAllow = {network("10.0.0.0/8"), network("192.0.2.9/32")};
                  }},
        ValueCase{"AlgorithmListReplacedWhole",
                  {"--kex-algorithms=ecdh-sha2-nistp384", "--kex-algorithms", "b,a"},
                  {{"TASKORO_KEX_ALGORITHMS", "mlkem768x25519-sha256"}},
                  [](ParsedOptions& o) {
                    // Each occurrence replaces the key-exchange list whole rather than adding to
                    // it, so the last one beats earlier ones and the variable, and its order b,a
                    // is kept.
                    o.KexAlgorithms = {{"b", "a"}};
                  }},
        ValueCase{"ParsingStopsAtTheFirstArgument",
                  {"--db-port", "1", "serve", "--db-port", "2", "--nope"},
                  {},
                  [](ParsedOptions& o) { o.DBPort = 1; }},
        ValueCase{"ParsingStopsAfterDoubleDash",
                  {"--db-port", "1", "--", "--db-port", "2"},
                  {},
                  [](ParsedOptions& o) { o.DBPort = 1; }},
        ValueCase{"LoneDashIsAnArgument", {"-", "--nope"}, {}, [](ParsedOptions&) {}},
        ValueCase{
            "HelpAfterAnotherArgumentIsIgnored", {"serve", "help"}, {}, [](ParsedOptions&) {}},
        ValueCase{"HelpAndVersionSetToFalse", {"--help=false", "-v=0"}, {}, [](ParsedOptions&) {}},
        ValueCase{"OtherVariablesIgnored",
                  {},
                  {{"DB_PORT", "1"}, {"TASKORO_DB_PORTS", "2"}, {"taskoro_db_port", "3"}},
                  [](ParsedOptions&) {}}),
    [](const auto& info) { return info.param.name; });

// The action's return value, 2 here, comes back from Run as the exit status.
TEST(AppTest, ActionStatusIsTheExitStatus) { EXPECT_EQ(run({}, {}, 2).status, 2); }

// Every spelling prints the version line and exits 0 without running the action; an earlier option
// does not prevent it and the trailing argument has no effect.
TEST(AppTest, VersionPrintsNameAndVersionText) {
  for (std::string arg : {"--version", "-version", "-v", "--v", "--version=true"}) {
    const Outcome got = run({"--db-port", "1", arg, "ignored"});
    EXPECT_EQ(got.status, 0) << arg;
    EXPECT_EQ(got.out, versionLine) << arg;
    EXPECT_EQ(got.err, "") << arg;
    EXPECT_FALSE(got.options.has_value()) << arg;
  }
}

// "help" or "h" as the first argument works like the flag, even after an option. With --version
// before --help, help is shown. After the help argument parsing stops, so "--nope" causes no
// error, unlike "--help --nope" in the usage-error test.
TEST(AppTest, HelpPrintsTheHelpScreen) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},         {"-help"}, {"-h"},           {"--h"},
      {"help"},           {"h"},     {"--debug", "h"}, {"--version", "--help"},
      {"help", "--nope"},
  };
  const std::string screen = helpScreen();
  for (const auto& args : cases) {
    const Outcome got = run(args);
    EXPECT_EQ(got.status, 0) << args.front();
    EXPECT_EQ(got.out, screen) << args.front();
    EXPECT_EQ(got.err, "");
    EXPECT_FALSE(got.options.has_value());
  }
}

// Returns the first screen line holding "--name " with its trailing space, so "proxy-protocol"
// does not match the "--proxy-protocol-from" line; returns an empty text if no line does.
std::string lineOf(const std::string& screen, const std::string& name) {
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("--" + name + " ") != std::string::npos) return line;
  }
  return "";
}

TEST(AppTest, HelpListsEveryOptionWithUsageDefaultAndVariable) {
  const std::string screen = helpScreen();
  const struct {
    std::string name;
    std::string usage;
    std::string defaultValue;
    std::string variable;
  } cases[] = {
      {"debug", "start the server in debug mode", "false", "TASKORO_DEBUG"},
      {"db-driver", "database driver name", "\"mysql\"", "TASKORO_DB_DRIVER"},
      {"db-name", "database name", "\"taskoro\"", "TASKORO_DB_NAME"},
      {"db-user", "database user", "\"root\"", "TASKORO_DB_USER"},
      {"db-pass", "database password", "\"\"", "TASKORO_DB_PASS"},
      {"db-host", "database host", "\"localhost\"", "TASKORO_DB_HOST"},
      {"db-port", "database port", "3306", "TASKORO_DB_PORT"},
      {"db-param", "database parameter", "\"parseTime=true\"", "TASKORO_DB_PARAM"},
      {"db-protocol",
       "database protocol(tcp or unix). If using unix please define a path of unix domain socket "
       "to database host",
       "\"tcp\"", "TASKORO_DB_PROTOCOL"},
      {"db-max-open-conns", "max opened connections (default 50)", "50",
       "TASKORO_DB_MAX_OPEN_CONNS"},
      {"db-max-idle-conns", "max idled connections (default 50)", "50",
       "TASKORO_DB_MAX_IDLE_CONNS"},
      {"db-conn-max-lifetime", "connection max lifetime (default 1m)", "1m0s",
       "TASKORO_DB_CONN_MAX_LIFETIME"},
      {"git-root-path", "root path of git dir", "\"/data/git\"", "TASKORO_GIT_ROOT_PATH"},
      {"git-bin-path", "bin path of git dir", "\"/usr/bin/git\"", "TASKORO_GIT_BIN_PATH"},
      {"base-domain", "base domain of application", "\"localhost\"", "TASKORO_DOMAIN"},
      {"git-ssh-port", "port of git http daemon", "2222", "TASKORO_GIT_SSH_PORT"},
      {"git-ssh-monitor-port", "port of git http daemon monitor", "2223",
       "TASKORO_GIT_SSH_MONITOR_PORT"},
      {"monitor-allow",
       "networks (CIDR) that may scrape /metrics besides 127.0.0.1; the variable is split at "
       "commas, each option adds one",
       "[]", "TASKORO_MONITOR_ALLOW"},
      {"private-key-path", "private key path for sshd", "\"\"", "TASKORO_GIT_PRIVATE_KEY_PATH"},
      {"git-beta-spaces", "spaces to enable experimental features", "[]",
       "TASKORO_GIT_BETA_SPACES"},
      {"conn-limiter-config-path", "config path of git connection limiter", "\"\"",
       "TASKORO_CONN_LIMITER_CONFIG_PATH"},
      {"enterprise", "start the server in enterprise mode", "false", "TASKORO_ENTERPRISE"},
      {"login-grace-time",
       "time from accept to a completed public-key login, then the connection is closed (0: none)",
       "2m0s", "TASKORO_LOGIN_GRACE_TIME"},
      {"max-startups",
       "start:rate:full for connections not logged in yet: from start on, new ones are dropped "
       "with a probability rising from rate% to 100% at full",
       "400:30:1000", "TASKORO_MAX_STARTUPS"},
      {"per-source-max-startups",
       "most connections not logged in yet from one IPv4 address or IPv6 /64 (0: no limit)", "100",
       "TASKORO_PER_SOURCE_MAX_STARTUPS"},
      {"event-loops", "threads that serve connections, each owning many (0: one per core)", "0",
       "TASKORO_EVENT_LOOPS"},
      {"shutdown-timeout", "how long a stop waits for running requests before it cuts them", "1m0s",
       "TASKORO_SHUTDOWN_TIMEOUT"},
      {"proxy-protocol",
       "take connections only from the balancers of --proxy-protocol-from, each starting with a "
       "PROXY header (version 1 or 2) that names the client",
       "false", "TASKORO_PROXY_PROTOCOL"},
      {"proxy-protocol-from",
       "addresses or CIDR networks of the balancers (required with --proxy-protocol)", "[]",
       "TASKORO_PROXY_PROTOCOL_FROM"},
      {"kex-algorithms",
       "key exchanges offered, a comma list in order of preference; each must be one that the SSH "
       "library knows",
       "mlkem768x25519-sha256,sntrup761x25519-sha512,sntrup761x25519-sha512@openssh.com,"
       "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
       "ecdh-sha2-nistp521,diffie-hellman-group14-sha1",
       "TASKORO_KEX_ALGORITHMS"},
  };
  // Each option's line must start strictly after the previous one's, so options appear in the
  // table's order; starting from 0 also means the first option line cannot open the screen.
  std::size_t previous = 0;
  for (const auto& c : cases) {
    const std::string line = lineOf(screen, c.name);
    // Each line must carry the usage, then " (default: X)", then " [$VAR]" in exactly that form;
    // text defaults are quoted, empty lists show as [], and durations as 1m0s or 2m0s.
    EXPECT_NE(line.find(c.usage + " (default: " + c.defaultValue + ") [$" + c.variable + "]"),
              std::string::npos)
        << c.name << ": " << line;
    const std::size_t at = screen.find(line);
    EXPECT_GT(at, previous) << c.name << " out of order";
    previous = at;
  }
  // Help and version are listed with their short names, along with the program's version name and
  // the usage line.
  EXPECT_NE(screen.find("--help, -h"), std::string::npos);
  EXPECT_NE(screen.find("show help"), std::string::npos);
  EXPECT_NE(screen.find("--version, -v"), std::string::npos);
  EXPECT_NE(screen.find("print the version"), std::string::npos);
  EXPECT_NE(screen.find("taskoro-git-sshd-go"), std::string::npos);
  EXPECT_NE(screen.find("taskoro-git-sshd [global options]"), std::string::npos);
}

// A variable that does not convert stops the start with exit 1, nothing on stdout and a message on
// stderr naming the value, the type, the flag and the cause.
TEST(AppTest, VariableThatDoesNotConvertStopsTheStart) {
  const struct {
    Environment environment;
    std::string want;
  } cases[] = {
      {{{"TASKORO_DEBUG", "yes"}},
       R"(could not parse yes as bool value for flag debug: parsing "yes": invalid syntax)"},
      {{{"TASKORO_ENTERPRISE", "on"}},
       R"(could not parse on as bool value for flag enterprise: parsing "on": invalid syntax)"},
      {{{"TASKORO_DB_PORT", ""}},
       R"(could not parse  as int value for flag db-port: parsing "": invalid syntax)"},
      {{{"TASKORO_GIT_SSH_PORT", "22x"}},
       R"(could not parse 22x as int value for flag git-ssh-port: parsing "22x": invalid syntax)"},
      {{{"TASKORO_DB_MAX_OPEN_CONNS", "99999999999999999999"}},
       "could not parse 99999999999999999999 as int value for flag db-max-open-conns: "
       R"(parsing "99999999999999999999": value out of range)"},
      {{{"TASKORO_DB_CONN_MAX_LIFETIME", "90"}},
       "could not parse 90 as duration for flag db-conn-max-lifetime: "
       R"(missing unit in duration "90")"},
      {{{"TASKORO_DB_CONN_MAX_LIFETIME", ""}},
       R"(could not parse  as duration for flag db-conn-max-lifetime: invalid duration "")"},
      {{{"TASKORO_MAX_STARTUPS", "10:30"}},
       R"(could not parse 10:30 as start:rate:full for flag max-startups: parsing "10:30": )"
       "invalid syntax"},
      {{{"TASKORO_MONITOR_ALLOW", "10.0.0.0/8,,192.0.2.0/24"}},
       "could not parse 10.0.0.0/8,,192.0.2.0/24 as networks for flag monitor-allow: "
       R"("" is not an IP address or network)"},
      {{{"TASKORO_MONITOR_ALLOW", "10.0.0.1/8"}},
       "could not parse 10.0.0.1/8 as networks for flag monitor-allow: "
       R"("10.0.0.1/8" has bits set beyond its prefix length (the network is 10.0.0.0/8))"},
      {{{"TASKORO_KEX_ALGORITHMS", "curve25519-sha256,"}},
       "could not parse curve25519-sha256, as algorithm list for flag kex-algorithms: "
       R"(parsing "curve25519-sha256,": empty name)"},
  };
  // An empty value fails for an int or duration variable though empty text and boolean variables
  // are accepted. A network list refuses an empty item between commas, and an algorithm list
  // refuses a trailing comma.
  for (const auto& c : cases) {
    // The variable is read before the command line, so neither option nor version saves it.
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, {"--version"}, {"--db-port=1"}}) {
      const Outcome got = run(args, c.environment);
      EXPECT_EQ(got.status, 1) << c.want;
      EXPECT_EQ(got.err, c.want + "\n");
      EXPECT_EQ(got.out, "");
      EXPECT_FALSE(got.options.has_value());
    }
  }
}

// A bad command line also exits 1, but prints "Incorrect Usage. ", the message, a blank line and
// the whole help screen on stdout, leaving stderr empty. Names are case sensitive and use hyphens,
// and three dashes or an empty name is bad syntax. A value-taking option at the end has no
// argument. max-startups needs 1 <= start <= full and 1 <= rate <= 100, which 100:30:10 breaks
// with start above full.
TEST(AppTest, BadCommandLineShowsIncorrectUsageAndHelp) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-db_port", "1"}, "flag provided but not defined: -db_port"},
      {{"--DEBUG"}, "flag provided but not defined: -DEBUG"},
      {{"--db-port", "x"}, R"(invalid value "x" for flag -db-port: parsing "x": invalid syntax)"},
      {{"--db-port="}, R"(invalid value "" for flag -db-port: parsing "": invalid syntax)"},
      {{"--db-conn-max-lifetime", "90"},
       R"(invalid value "90" for flag -db-conn-max-lifetime: missing unit in duration "90")"},
      {{"--max-startups", "100:30:10"},
       R"(invalid value "100:30:10" for flag -max-startups: parsing "100:30:10": needs 1 <= )"
       "start <= full and 1 <= rate <= 100"},
      {{"--debug=yes"}, R"(invalid boolean value "yes" for -debug: parsing "yes": invalid syntax)"},
      {{"--version=maybe"},
       R"(invalid boolean value "maybe" for -version: parsing "maybe": invalid syntax)"},
      {{"--db-port"}, "flag needs an argument: -db-port"},
      {{"--debug", "--git-beta-spaces"}, "flag needs an argument: -git-beta-spaces"},
      {{"--monitor-allow", "10.0.0.0/33"},
       R"(invalid value "10.0.0.0/33" for flag -monitor-allow: "10.0.0.0/33" has no prefix )"
       "length from 0 to 32"},
      {{"---db-port", "1"}, "bad flag syntax: ---db-port"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--help", "--nope"}, "flag provided but not defined: -nope"},
  };
  const std::string screen = helpScreen();
  for (const auto& c : cases) {
    const Outcome got = run(c.args);
    EXPECT_EQ(got.status, 1) << c.want;
    // Messages name the flag with one dash whatever was typed, as "-nope" for "--nope".
    EXPECT_EQ(got.out, "Incorrect Usage. " + c.want + "\n\n" + screen);
    EXPECT_EQ(got.err, "");
    EXPECT_FALSE(got.options.has_value());
  }
}

// Entries are split at their first '=' and entries without one are skipped. The first of a
// repeated name is kept (A=1 over A=2). An empty value or an empty name is allowed, and a null
// block gives an empty Environment.
TEST(EnvironmentFromTest, ReadsNameValueEntriesFirstOneWinning) {
  const char* block[] = {"A=1", "B=", "C", "A=2", "D=x=y", "=anon", nullptr};
  const Environment want{{"A", "1"}, {"B", ""}, {"D", "x=y"}, {"", "anon"}};
  EXPECT_EQ(environmentFrom(block), want);
  EXPECT_EQ(environmentFrom(nullptr), Environment{});
}

}  // namespace
}  // namespace taskoro::sshd::cli
