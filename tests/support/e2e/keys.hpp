#pragma once
// SSH keys and client command lines for end-to-end tests, made with the real OpenSSH tools.

#include <string>
#include <vector>

#include "tests/support/ssh_client.hpp"

namespace taskoro::testing {

struct KeyPair {
  std::string privatePath;
  std::string publicPath;
  std::string fingerprint;  // colon-separated MD5 form, as the service stores it
};

// Generates a key without passphrase in `dir` ("ed25519", "rsa", "ecdsa").
KeyPair GenerateKey(const std::string& dir, const std::string& name,
                    const std::string& type = "ed25519");

// A value for GIT_SSH_COMMAND that logs in with `keyPath` and never asks anything.
std::string GitSshCommand(const std::string& keyPath);

// ssh://user@127.0.0.1:port/path
std::string GitUrl(int port, const std::string& user, const std::string& path);

}  // namespace taskoro::testing
