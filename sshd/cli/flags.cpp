/*
 * Holds the two tables that drive the command line. Each Flag row pairs an option name, its
 * variable, its usage text and a ParsedOptions member pointer whose type decides how the value is
 * parsed and how its default is shown. Parsing finds a row by exact name, applyEnvironment walks
 * every row in order, and help prints the rows in this order. A new option therefore needs a field
 * in ParsedOptions, a row here, and a larger count both in this definition and in its declaration
 * in flags.hpp.
 */
#include "sshd/cli/flags.hpp"

namespace taskoro::sshd::cli {

using config::ParsedOptions;

// Variable names follow option names in most rows, but not in all: base-domain reads
// TASKORO_DOMAIN and private-key-path reads TASKORO_GIT_PRIVATE_KEY_PATH. The field's type sets
// the form. monitor-allow takes CIDR networks, and git-beta-spaces and proxy-protocol-from take
// plain strings; for these lists a variable "a, b" gives two elements, and each command-line
// occurrence appends one more. kex-algorithms instead replaces its whole list from one comma text,
// and max-startups takes start:rate:full or a single number.
const std::array<Flag, 33> flags{{
    {"debug", "TASKORO_DEBUG", "start the server in debug mode", &ParsedOptions::Debug},
    {"db-driver", "TASKORO_DB_DRIVER", "database driver name", &ParsedOptions::DBDriver},
    {"db-name", "TASKORO_DB_NAME", "database name", &ParsedOptions::DBName},
    {"db-user", "TASKORO_DB_USER", "database user", &ParsedOptions::DBUser},
    {"db-pass", "TASKORO_DB_PASS", "database password", &ParsedOptions::DBPass},
    {"db-host", "TASKORO_DB_HOST", "database host", &ParsedOptions::DBHost},
    {"db-port", "TASKORO_DB_PORT", "database port", &ParsedOptions::DBPort},
    {"db-param", "TASKORO_DB_PARAM", "database parameter", &ParsedOptions::DBParam},
    {"db-protocol", "TASKORO_DB_PROTOCOL",
     "database protocol(tcp or unix). If using unix please define a path of unix domain socket "
     "to database host",
     &ParsedOptions::DBProtocol},
    {"db-max-open-conns", "TASKORO_DB_MAX_OPEN_CONNS", "max opened connections (default 50)",
     &ParsedOptions::DBMaxOpenConns},
    {"db-max-idle-conns", "TASKORO_DB_MAX_IDLE_CONNS", "max idled connections (default 50)",
     &ParsedOptions::DBMaxIdleConns},
    {"db-conn-max-lifetime", "TASKORO_DB_CONN_MAX_LIFETIME", "connection max lifetime (default 1m)",
     &ParsedOptions::DBConnMaxLifetime},
    {"git-root-path", "TASKORO_GIT_ROOT_PATH", "root path of git dir", &ParsedOptions::GitRootPath},
    {"git-bin-path", "TASKORO_GIT_BIN_PATH", "bin path of git dir", &ParsedOptions::GitBinPath},
    {"base-domain", "TASKORO_DOMAIN", "base domain of application", &ParsedOptions::BaseDomain},
    {"git-ssh-port", "TASKORO_GIT_SSH_PORT", "port of git http daemon", &ParsedOptions::GitSSHPort},
    {"git-ssh-monitor-port", "TASKORO_GIT_SSH_MONITOR_PORT", "port of git http daemon monitor",
     &ParsedOptions::GitSSHMonitorPort},
    {"monitor-allow", "TASKORO_MONITOR_ALLOW",
     "networks (CIDR) that may scrape /metrics besides 127.0.0.1; the variable is split at "
     "commas, each option adds one",
     &ParsedOptions::MonitorAllow},
    {"private-key-path", "TASKORO_GIT_PRIVATE_KEY_PATH", "private key path for sshd",
     &ParsedOptions::PrivateKeyPath},
    {"git-beta-spaces", "TASKORO_GIT_BETA_SPACES", "spaces to enable experimental features",
     &ParsedOptions::GitBetaSpaces},
    {"conn-limiter-config-path", "TASKORO_CONN_LIMITER_CONFIG_PATH",
     "config path of git connection limiter", &ParsedOptions::ConnLimiterConfigPath},
    {"enterprise", "TASKORO_ENTERPRISE", "start the server in enterprise mode",
     &ParsedOptions::Enterprise},
    {"login-grace-time", "TASKORO_LOGIN_GRACE_TIME",
     "time from accept to a completed public-key login, then the connection is closed (0: none)",
     &ParsedOptions::LoginGraceTime},
    {"max-startups", "TASKORO_MAX_STARTUPS",
     "start:rate:full for connections not logged in yet: from start on, new ones are dropped "
     "with a probability rising from rate% to 100% at full",
     &ParsedOptions::MaxStartups},
    {"per-source-max-startups", "TASKORO_PER_SOURCE_MAX_STARTUPS",
     "most connections not logged in yet from one IPv4 address or IPv6 /64 (0: no limit)",
     &ParsedOptions::PerSourceMaxStartups},
    {"event-loops", "TASKORO_EVENT_LOOPS",
     "threads that serve connections, each owning many (0: one per core)",
     &ParsedOptions::EventLoops},
    {"workers", "TASKORO_WORKERS",
     "most threads for blocking work (database look-ups, the start of a command), and as many "
     "again for key look-ups of logins",
     &ParsedOptions::Workers},
    {"max-sessions", "TASKORO_MAX_SESSIONS",
     "channels of one connection served side by side; an offer beyond them is refused "
     "(0: no limit)",
     &ParsedOptions::MaxSessions},
    {"max-git-commands", "TASKORO_MAX_GIT_COMMANDS",
     "git commands the daemon runs at once; a command beyond them is refused at once "
     "(0: no limit)",
     &ParsedOptions::MaxGitCommands},
    {"shutdown-timeout", "TASKORO_SHUTDOWN_TIMEOUT",
     "how long a stop waits for running requests before it cuts them",
     &ParsedOptions::ShutdownTimeout},
    {"proxy-protocol", "TASKORO_PROXY_PROTOCOL",
     "take connections only from the balancers of --proxy-protocol-from, each starting with a "
     "PROXY header (version 1 or 2) that names the client",
     &ParsedOptions::ProxyProtocol},
    {"proxy-protocol-from", "TASKORO_PROXY_PROTOCOL_FROM",
     "addresses or CIDR networks of the balancers (required with --proxy-protocol)",
     &ParsedOptions::ProxyProtocolFrom},
    {"kex-algorithms", "TASKORO_KEX_ALGORITHMS",
     "key exchanges offered, a comma list in order of preference; each must be one that the SSH "
     "library knows",
     &ParsedOptions::KexAlgorithms},
}};

// help must stay first, because showAppHelp takes builtinFlags.front() as the help row. Short
// names are matched as whole names, so -h and --h both set Help, and -v=false leaves Version
// false.
const std::array<BuiltinFlag, 2> builtinFlags{{
    {"help", "h", "show help", &CommandLine::Help},
    {"version", "v", "print the version", &CommandLine::Version},
}};

}  // namespace taskoro::sshd::cli
