/*
 * Creates passphrase-less key pairs with ssh-keygen and reads each key's MD5 fingerprint back from
 * its listing. It also builds the ssh command and URL strings that git uses to log in with such a
 * key.
 */
#include "tests/support/e2e/keys.hpp"

#include <stdexcept>

#include "tests/support/e2e/process.hpp"

namespace taskoro::testing {

KeyPair GenerateKey(const std::string& dir, const std::string& name, const std::string& type) {
  // The fingerprint stays empty until the listing below is parsed.
  KeyPair key{dir + "/" + name, dir + "/" + name + ".pub", ""};
  std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", "", "-f", key.privatePath};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  if (RunCommand(argv).exitCode != 0) throw std::runtime_error("ssh-keygen failed for " + name);
  const auto listed = RunCommand({"ssh-keygen", "-l", "-E", "md5", "-f", key.publicPath});
  // "256 MD5:aa:bb:... comment (ED25519)"
  const auto start = listed.out.find("MD5:");
  if (start == std::string::npos) throw std::runtime_error("no fingerprint for " + name);
  // An MD5 digest is 16 bytes, so 32 hex digits plus 15 colons make 47 characters.
  key.fingerprint = listed.out.substr(start + 4, 47);
  return key;
}

std::string GitSshCommand(const std::string& keyPath) {
  std::string command = "ssh -i " + keyPath;
  for (const auto& option : SshClientOptions()) command += " " + option;
  return command;
}

std::string GitUrl(int port, const std::string& user, const std::string& path) {
  return "ssh://" + user + "@127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace taskoro::testing
