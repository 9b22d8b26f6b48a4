#pragma once
// The typed values of the daemon's command-line options. A default-constructed record holds
// every option's default.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/util/cidr.hpp"

namespace taskoro::sshd::config {

// Caps on connections that have not logged in yet, as OpenSSH's MaxStartups "start:rate:full":
// from `start` such connections on, a new one is dropped with a probability that rises from
// `rate` percent to 100 percent at `full`.
struct StartupLimits {
  std::int64_t Start = 0;
  std::int64_t Rate = 0;
  std::int64_t Full = 0;

  bool operator==(const StartupLimits&) const = default;
};

// Names of algorithms in order of preference, as a comma list gives them. An option or variable
// replaces the whole list.
struct AlgorithmList {
  std::vector<std::string> Names;

  bool operator==(const AlgorithmList&) const = default;
};

// Every field has an initializer, so a record may be written naming only some of its fields.

struct ParsedOptions {
  bool Debug = false;
  std::string DBDriver = "mysql";
  std::string DBName = "taskoro";
  std::string DBUser = "root";
  std::string DBPass{};
  std::string DBHost = "localhost";
  std::int64_t DBPort = 3306;
  std::string DBParam = "parseTime=true";
  std::string DBProtocol = "tcp";
  std::int64_t DBMaxOpenConns = 50;
  std::int64_t DBMaxIdleConns = 50;
  std::chrono::nanoseconds DBConnMaxLifetime = std::chrono::minutes(1);
  std::string GitRootPath = "/data/git";
  std::string GitBinPath = "/usr/bin/git";
  std::string BaseDomain = "localhost";
  std::int64_t GitSSHPort = 2222;
  std::int64_t GitSSHMonitorPort = 2223;
  std::vector<util::Cidr> MonitorAllow{};
  std::string PrivateKeyPath{};
  std::vector<std::string> GitBetaSpaces{};
  std::string ConnLimiterConfigPath{};
  bool Enterprise = false;
  // Hardening against hostile and faulty peers; README's "Hardening" section gives the reasons.
  std::chrono::nanoseconds LoginGraceTime = std::chrono::minutes(2);
  StartupLimits MaxStartups{.Start = 400, .Rate = 30, .Full = 1000};
  std::int64_t PerSourceMaxStartups = 100;
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(60);
  std::int64_t EventLoops = 0;
  std::int64_t Workers = 1024;
  std::int64_t MaxSessions = 10;
  std::int64_t MaxGitCommands = 3000;
  bool ProxyProtocol = false;
  std::vector<std::string> ProxyProtocolFrom{};
  // Post-quantum hybrids first, so that clients that know one are safe against a recording
  // decrypted later; curve25519-sha256 is the RFC 8731 name of the exchange that libssh first
  // named curve25519-sha256@libssh.org, and clients know one or both.
  AlgorithmList KexAlgorithms{{
      "mlkem768x25519-sha256",
      "sntrup761x25519-sha512",
      "sntrup761x25519-sha512@openssh.com",
      "curve25519-sha256",
      "curve25519-sha256@libssh.org",
      "ecdh-sha2-nistp256",
      "ecdh-sha2-nistp384",
      "ecdh-sha2-nistp521",
      "diffie-hellman-group14-sha1",
  }};

  bool operator==(const ParsedOptions&) const = default;
};

}  // namespace taskoro::sshd::config
