#pragma once
// The real OpenSSH client and ssh-keygen, run by tests against a server on 127.0.0.1.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace taskoro::testing {

// Makes a key pair at `path` and `path`.pub with ssh-keygen; `keygenOptions` go to it as they
// are ("-t ed25519", "-t rsa -b 2048 -m PEM", ...), `passphrase` protects the private key (none:
// unprotected). Throws when ssh-keygen fails.
void MakeKey(const std::string& path, const std::string& keygenOptions = "-t ed25519",
             const std::string& passphrase = "");

// The base64 field of the public key at `path`.pub: its wire encoding, encoded.
std::string PublicKeyBase64(const std::string& path);

// The OpenSSH client's options in tests: no user configuration, only the keys given, no
// questions, no known hosts.
const std::vector<std::string>& SshClientOptions();

// `ssh` as `user` to 127.0.0.1:port with the key at `keyPath`, as an argument list up to the
// remote command.
std::vector<std::string> SshCommand(int port, const std::string& user, const std::string& keyPath);

// The same as a shell line, offering each of `identities`. ssh keeps the first value of an
// option, so `options` come first and win over ours.
std::string SshLine(int port, const std::vector<std::string>& identities,
                    const std::string& options = "");

struct SshResult {
  int status = -1;  // -1 when the client did not exit normally
  std::string out;
  std::string err;
};

// Runs `sshCommand remoteCommand` to its end, feeding it `inputFile`; its output passes through
// files in `dir`.
SshResult RunSsh(const TempDir& dir, const std::string& sshCommand,
                 const std::string& remoteCommand, const std::string& inputFile = "/dev/null");

// A client running in the background; its standard input is a pipe held open until the client
// has been collected, its output is dropped. Killed on destruction unless Wait collected it.
class BackgroundSsh {
 public:
  BackgroundSsh(const std::string& sshCommand, const std::string& remoteCommand);
  ~BackgroundSsh();
  BackgroundSsh(const BackgroundSsh&) = delete;
  BackgroundSsh& operator=(const BackgroundSsh&) = delete;

  // The client's exit status once it ended by itself within `timeout` (-1 when it did not exit
  // normally); nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Kill();

 private:
  // Forgets the collected client and closes its input.
  void ended();

  pid_t pid_ = -1;
  int stdinFd_ = -1;
};

}  // namespace taskoro::testing
