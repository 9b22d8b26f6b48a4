/*
 * Checks that fingerprintMD5 turns a raw key blob, given here as hex, into the lowercase
 * colon-separated MD5 form that ssh-keygen prints.
 */
#include "sshd/handler/publickey/fingerprint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace taskoro::sshd::handler::publickey {
namespace {

// Reads the hex two digits at a time, so an odd trailing digit is dropped: "0b7" gives the single
// byte 0x0b. A pair that is not hex makes std::stoi throw.
std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

TEST(FingerprintMD5, MatchesTheColonFormOfOpenSSH) {
  const struct {
    std::string blobHex;
    std::string fingerprint;
  } cases[] = {
      // ssh-keygen -l -E md5 of this ed25519 key prints MD5:fa:f9:...:c3.
      {"0000000b7373682d656432353531390000002090ba0106283bf3dc607132291f6d60131f1137b9701800a54e"
       "9498b098e44ed0",
       "fa:f9:68:92:93:ab:97:d6:60:81:d5:b1:55:f8:c1:c3"},
      {"", "d4:1d:8c:d9:8f:00:b2:04:e9:80:09:98:ec:f8:42:7e"},
  };
  // The empty hex string yields an empty blob, so fingerprintMD5 is also checked on zero input
  // bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(fingerprintMD5(fromHex(c.blobHex)), c.fingerprint);
  }
}

}  // namespace
}  // namespace taskoro::sshd::handler::publickey
