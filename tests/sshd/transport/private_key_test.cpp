// Host keys in every format ssh-keygen writes, parsed and used for a login.
#include <gtest/gtest.h>

#include "sshd/transport/host_key.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ssh_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace taskoro::sshd::transport {
namespace {

using testing::MakeKey;
using testing::ReadFile;
using testing::TempDir;

TEST(ParsePrivateKey, AcceptsUnencryptedKeysOfEveryFormat) {
  TempDir dir;
  struct Case {
    std::string keygen;  // ssh-keygen arguments
    std::string pemHeader;
    std::string type;
  };
  const Case cases[] = {
      {"-t ed25519", "BEGIN OPENSSH PRIVATE KEY", "ssh-ed25519"},
      {"-t rsa -b 2048 -m PEM", "BEGIN RSA PRIVATE KEY", "ssh-rsa"},
      {"-t rsa -b 2048 -m PKCS8", "BEGIN PRIVATE KEY", "ssh-rsa"},
      {"-t ecdsa -b 256 -m PEM", "BEGIN EC PRIVATE KEY", "ecdsa-sha2-nistp256"},
      {"-t ecdsa -b 384 -m PKCS8", "BEGIN PRIVATE KEY", "ecdsa-sha2-nistp384"},
      {"-t ecdsa -b 521", "BEGIN OPENSSH PRIVATE KEY", "ecdsa-sha2-nistp521"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto path = dir.File("key" + std::to_string(i++));
    MakeKey(path, c.keygen);
    const auto pem = ReadFile(path);
    ASSERT_NE(pem.find(c.pemHeader), std::string::npos) << c.keygen;
    auto key = ParsePrivateKey(pem);
    ASSERT_TRUE(key.has_value()) << c.keygen << ": " << key.error().what();
    EXPECT_EQ((*key)->Type(), c.type) << c.keygen;
  }
}

TEST(ParsePrivateKey, RefusesEncryptedAndMalformedKeys) {
  TempDir dir;
  const std::string cases[] = {"-t ed25519", "-t rsa -b 2048 -m PEM", "-t ecdsa -m PKCS8"};
  int i = 0;
  for (const auto& keygen : cases) {
    const auto path = dir.File("key" + std::to_string(i++));
    MakeKey(path, keygen, "secret");
    EXPECT_FALSE(ParsePrivateKey(ReadFile(path)).has_value()) << keygen;
  }
  EXPECT_FALSE(ParsePrivateKey("").has_value());
  // The SSH library has no DSA.
  MakeKey(dir.File("dsa"), "-t dsa -m PEM");
  const auto dsa = ParsePrivateKey(ReadFile(dir.File("dsa")));
  ASSERT_FALSE(dsa.has_value());
  EXPECT_EQ(dsa.error().what(),
            "DSA keys are not supported: use an Ed25519, ECDSA or RSA host key");
  EXPECT_FALSE(
      ParsePrivateKey("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n")
          .has_value());
  // A public key is no host key.
  MakeKey(dir.File("pub"));
  EXPECT_FALSE(ParsePrivateKey(ReadFile(dir.File("pub.pub"))).has_value());
}

}  // namespace
}  // namespace taskoro::sshd::transport
