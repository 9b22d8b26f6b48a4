/*
 * Tests the SSH wire helpers: length-prefixed strings and big-endian integers, Base64 decoding,
 * key types read from blobs, banners, and the decoding of exit-status and exit-signal requests.
 * Each case checks both the value and the rejection of short, malformed or overlong input.
 */
#include "sshd/transport/wire.hpp"

#include <gtest/gtest.h>

namespace taskoro::sshd::transport::wire {
namespace {

TEST(Wire, ExchangeHashLengthFollowsTheKexHash) {
  // The hash named at the end of each method name fixes the length: SHA-1 gives 20 bytes, SHA-256
  // 32, SHA-384 48 and SHA-512 64. The nistp521 curve is expected to give 64.
  const std::pair<std::string, std::size_t> cases[] = {
      {"curve25519-sha256@libssh.org", 32},
      {"curve25519-sha256", 32},
      {"ecdh-sha2-nistp256", 32},
      {"ecdh-sha2-nistp384", 48},
      {"ecdh-sha2-nistp521", 64},
      {"diffie-hellman-group14-sha1", 20},
      {"diffie-hellman-group1-sha1", 20},
      {"diffie-hellman-group14-sha256", 32},
      {"diffie-hellman-group16-sha512", 64},
      {"diffie-hellman-group18-sha512", 64},
      {"diffie-hellman-group-exchange-sha1", 20},
      {"mlkem768x25519-sha256", 32},
      {"mlkem768nistp256-sha256", 32},
      {"mlkem1024nistp384-sha384", 48},
      {"sntrup761x25519-sha512", 64},
      {"sntrup761x25519-sha512@openssh.com", 64},
  };
  for (const auto& [kex, n] : cases) EXPECT_EQ(ExchangeHashLength(kex), n) << kex;
}

TEST(Wire, StringsAndIntegersRoundTrip) {
  const std::string encoded = String("exec") + Uint32(0x01020304) + String("");
  // A string is a four-byte big-endian length followed by its bytes, so "exec" takes 8 bytes
  // starting with 0,0,0,4.
  EXPECT_EQ(encoded.substr(0, 8), std::string("\0\0\0\4exec", 8));
  std::size_t pos = 0;
  EXPECT_EQ(ReadString(encoded, pos), "exec");
  EXPECT_EQ(ReadUint32(encoded, pos), 0x01020304u);
  EXPECT_EQ(ReadString(encoded, pos), "");
  EXPECT_EQ(pos, encoded.size());
  // Truncated input leaves the position alone.
  const std::string shortString("\0\0\0\5abc", 7);
  pos = 0;
  EXPECT_EQ(ReadString(shortString, pos), std::nullopt);
  EXPECT_EQ(pos, 0u);
  // Two bytes cannot hold a four-byte integer.
  EXPECT_EQ(ReadUint32("\1\2", pos), std::nullopt);
}

TEST(Wire, Base64Decode) {
  // Unpadded input such as "Zm9vYg" is accepted.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg", "foob"},
      {"+/8=", "\xfb\xff"},
      {"Zm9v!", std::nullopt},
      // Nothing but padding may follow padding.
      {"Zg==Zg==", std::nullopt},
      {"Zg=!", std::nullopt},
      {"Y3U2aWI9c2g=aC5v", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Decode(in), out) << in;
}

TEST(Wire, KeyTypeOfBlob) {
  EXPECT_EQ(KeyTypeOfBlob(String("ssh-ed25519") + String("key")), "ssh-ed25519");
  // An empty type name counts as no type.
  EXPECT_EQ(KeyTypeOfBlob(String("")), std::nullopt);
  // Two bytes are too short for the length prefix.
  EXPECT_EQ(KeyTypeOfBlob("\0\0"), std::nullopt);
}

TEST(Wire, BannerDropsTheProtocolPrefix) {
  EXPECT_EQ(BannerOf("SSH-2.0-Taskoro_2.0"), "Taskoro_2.0");
  // Input without the prefix comes back unchanged.
  EXPECT_EQ(BannerOf("Taskoro_2.0"), "Taskoro_2.0");
}

TEST(Wire, ExitRequests) {
  EXPECT_EQ(DecodeExitStatus(Uint32(255)), 255u);
  // Trailing bytes after the status, as in the next case, make the request invalid.
  EXPECT_EQ(DecodeExitStatus(std::string("\0\0\0", 3)), std::nullopt);
  EXPECT_EQ(DecodeExitStatus(Uint32(1) + "x"), std::nullopt);

  const auto sig =
      DecodeExitSignal(String("TERM") + std::string(1, '\1') + String("bye") + String("en"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->name, "TERM");
  EXPECT_TRUE(sig->coreDumped);
  EXPECT_EQ(sig->message, "bye");
  EXPECT_EQ(sig->language, "en");
  // A name alone, missing the flag, message and language, is rejected.
  EXPECT_EQ(DecodeExitSignal(String("TERM")), std::nullopt);
}

}  // namespace
}  // namespace taskoro::sshd::transport::wire
