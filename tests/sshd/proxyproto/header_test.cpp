// The PROXY header parser on whole headers, on every prefix of them, and on broken ones.
#include "sshd/proxyproto/header.hpp"

#include <gtest/gtest.h>

#include <string>

namespace taskoro::sshd::proxyproto {
namespace {

using namespace std::string_literals;
using Command = Header::Command;

// Adapts a std::string to the byte span `Parse` takes; the length comes from `size()`, so embedded
// NULs are kept.
ParseResult parse(const std::string& bytes) {
  return Parse(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// The version 2 signature and a header of `command` and `family` with an address block.
std::string v2(unsigned char command, unsigned char family, const std::string& block) {
  // The `s` suffix makes a std::string that keeps the embedded NUL; a plain literal would be cut
  // at it.
  std::string h = "\r\n\r\n\0\r\nQUIT\n"s;
  h += static_cast<char>(command);
  h += static_cast<char>(family);
  // The block length as two bytes, high byte first: a 12-byte block gives 0x00 then 0x0C.
  h += static_cast<char>(block.size() >> 8);
  h += static_cast<char>(block.size() & 0xff);
  return h + block;
}

// 192.0.2.7:5000 -> 198.51.100.1:22
const std::string kIPv4Block = "\xc0\x00\x02\x07\xc6\x33\x64\x01\x13\x88\x00\x16"s;
// [2001:db8::1]:5000 -> [2001:db8::2]:22
const std::string kIPv6Block = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01" +
                               "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x02" +
                               "\x13\x88\x00\x16"s;

struct CompleteCase {
  std::string name;
  std::string header;
  // The header the parser should produce; `{}` stands for a default Header, expected for the
  // UNKNOWN and LOCAL cases.
  Header want;
};

class CompleteHeaderTest : public ::testing::TestWithParam<CompleteCase> {};

// A valid header is complete with its own length, whatever follows it, and every shorter
// prefix asks for more bytes that stay within the header.
TEST_P(CompleteHeaderTest, ParsesAndAsksNeverBeyondTheHeader) {
  const auto& c = GetParam();
  const std::string followed = c.header + "SSH-2.0-OpenSSH_9.2\r\n";
  // The consumed length equals the header's own size with or without trailing data, so the caller
  // is left with the identification line.
  EXPECT_EQ(parse(c.header), ParseResult(Complete{c.want, c.header.size()}));
  EXPECT_EQ(parse(followed), ParseResult(Complete{c.want, c.header.size()}));
  // Every strict prefix, from the empty one up to one byte short of the whole header.
  for (std::size_t n = 0; n < c.header.size(); ++n) {
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    const auto got = parse(c.header.substr(0, n));
    const auto* more = std::get_if<NeedMore>(&got);
    if (more == nullptr) {
      // Of version 2 the parser needs only the addresses; the rest is counted.
      const auto* done = std::get_if<Complete>(&got);
      ASSERT_NE(done, nullptr);
      EXPECT_EQ(*done, (Complete{c.want, c.header.size()}));
      continue;
    }
    // Each request asks for at least one byte and never past the header's end. A reader that takes
    // exactly `bytes` therefore never swallows the identification line that follows.
    EXPECT_GE(more->bytes, 1u);
    EXPECT_LE(n + more->bytes, c.header.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, CompleteHeaderTest,
    ::testing::Values(
        CompleteCase{"V1Tcp4",
                     "PROXY TCP4 192.0.2.7 198.51.100.1 5000 22\r\n",
                     {Command::Proxy, "192.0.2.7:5000"}},
        CompleteCase{"V1Tcp6",
                     "PROXY TCP6 2001:db8::1 2001:db8::2 5000 22\r\n",
                     {Command::Proxy, "[2001:db8::1]:5000"}},
        CompleteCase{"V1PortsAtTheirBounds",
                     "PROXY TCP4 10.0.0.1 10.0.0.2 0 65535\r\n",
                     {Command::Proxy, "10.0.0.1:0"}},
        CompleteCase{"V1Longest",
                     "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                     "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
                     {Command::Proxy, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"}},
        CompleteCase{"V1Unknown", "PROXY UNKNOWN\r\n", {}},
        CompleteCase{"V1UnknownIgnoresTheRest", "PROXY UNKNOWN 1 2 whatever\r\n", {}},
        CompleteCase{"V2Tcp4", v2(0x21, 0x11, kIPv4Block), {Command::Proxy, "192.0.2.7:5000"}},
        CompleteCase{"V2Tcp6", v2(0x21, 0x21, kIPv6Block), {Command::Proxy, "[2001:db8::1]:5000"}},
        CompleteCase{"V2Tcp6MappedIPv4",
                     v2(0x21, 0x21,
                        std::string(10, '\0') + "\xff\xff\x7f\x00\x00\x05"s +
                            std::string(16, '\0') + "\x13\x88\x00\x16"s),
                     {Command::Proxy, "127.0.0.5:5000"}},
        CompleteCase{"V2TlvsAreCounted",
                     v2(0x21, 0x11,
                        kIPv4Block + "\x04\x00\x03"
                                     "abc"s),
                     {Command::Proxy, "192.0.2.7:5000"}},
        CompleteCase{"V2LocalIgnoresFamilyAndBlock", v2(0x20, 0x11, kIPv4Block), {}},
        CompleteCase{"V2LocalEmpty", v2(0x20, 0x00, ""), {}},
        CompleteCase{"V2ProxyUnspec", v2(0x21, 0x00, "xyz"), {}}),
    [](const auto& info) { return info.param.name; });

struct InvalidCase {
  std::string name;
  std::string bytes;
};

class InvalidHeaderTest : public ::testing::TestWithParam<InvalidCase> {};

// Only the kind of result is checked, not which rule refused the bytes.
TEST_P(InvalidHeaderTest, IsRefused) {
  EXPECT_TRUE(std::holds_alternative<Invalid>(parse(GetParam().bytes))) << GetParam().bytes;
}

// The two length cases bracket the 107-byte limit. "PROXY UNKNOWN " is 14 bytes, so 100 more
// without CRLF reach 114 with no end, and 92 plus CRLF make 108, one too many.
INSTANTIATE_TEST_SUITE_P(
    Headers, InvalidHeaderTest,
    ::testing::Values(
        InvalidCase{"SshIdentification", "SSH-2.0-OpenSSH_9.2\r\n"},
        InvalidCase{"LowerCase", "proxy TCP4 192.0.2.7 198.51.100.1 5000 22\r\n"},
        InvalidCase{"V1LfOnly", "PROXY TCP4 192.0.2.7 198.51.100.1 5000 22\n"},
        InvalidCase{"V1CrWithoutLf", "PROXY TCP4 192.0.2.7 198.51.100.1 5000 22\rx"},
        InvalidCase{"V1TwoSpaces", "PROXY TCP4  192.0.2.7 198.51.100.1 5000 22\r\n"},
        InvalidCase{"V1FamilyMismatch", "PROXY TCP4 2001:db8::1 2001:db8::2 5000 22\r\n"},
        InvalidCase{"V1Tcp6WithIPv4", "PROXY TCP6 192.0.2.7 198.51.100.1 5000 22\r\n"},
        InvalidCase{"V1BadAddress", "PROXY TCP4 192.0.2.300 198.51.100.1 5000 22\r\n"},
        InvalidCase{"V1PortTooBig", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 22\r\n"},
        InvalidCase{"V1PortLeadingZero", "PROXY TCP4 192.0.2.7 198.51.100.1 05000 22\r\n"},
        InvalidCase{"V1PortSigned", "PROXY TCP4 192.0.2.7 198.51.100.1 +5000 22\r\n"},
        InvalidCase{"V1MissingPort", "PROXY TCP4 192.0.2.7 198.51.100.1 5000\r\n"},
        InvalidCase{"V1ExtraWord", "PROXY TCP4 192.0.2.7 198.51.100.1 5000 22 x\r\n"},
        InvalidCase{"V1UnknownProtocol", "PROXY UDP4 192.0.2.7 198.51.100.1 5000 22\r\n"},
        InvalidCase{"V1ControlCharacter", "PROXY TCP4 192.0.2.7\t198.51.100.1 5000 22\r\n"},
        InvalidCase{"V1NoCrlfWithin107Bytes", "PROXY UNKNOWN " + std::string(100, 'a')},
        InvalidCase{"V1CrlfJustBeyond107Bytes", "PROXY UNKNOWN " + std::string(92, 'a') + "\r\n"},
        InvalidCase{"V2Version1", v2(0x11, 0x11, kIPv4Block)},
        InvalidCase{"V2UnknownCommand", v2(0x22, 0x11, kIPv4Block)},
        InvalidCase{"V2Datagram", v2(0x21, 0x12, kIPv4Block)},
        InvalidCase{"V2Unix", v2(0x21, 0x31, std::string(216, 'u'))},
        InvalidCase{"V2BlockShorterThanIPv4", v2(0x21, 0x11, kIPv4Block.substr(0, 11))},
        InvalidCase{"V2BlockShorterThanIPv6", v2(0x21, 0x21, kIPv4Block)},
        InvalidCase{"V2BrokenSignature", "\r\n\r\n\0\r\nQUIT\r"s + std::string(20, '\0')}),
    [](const auto& info) { return info.param.name; });

TEST(ParseTest, LongestVersion1HeaderIs107Bytes) {
  // 14 bytes of "PROXY UNKNOWN ", 91 filler and 2 of CRLF give exactly 107.
  const std::string longest = "PROXY UNKNOWN " + std::string(91, 'a') + "\r\n";
  ASSERT_EQ(longest.size(), kMaxV1Length);
  EXPECT_EQ(parse(longest), ParseResult(Complete{{}, kMaxV1Length}));
}

TEST(ParseTest, FirstBytesDecideTheVersion) {
  // With no bytes the parser asks for 15. After "PRO" it asks 12 more, again 15 in all, while
  // after "\r\n" it asks 14 more, 16 in all.
  EXPECT_EQ(parse(""), ParseResult(NeedMore{15}));
  EXPECT_EQ(parse("PRO"), ParseResult(NeedMore{12}));
  EXPECT_EQ(parse("\r\n"), ParseResult(NeedMore{14}));
  // Rejection comes at the first byte that fits neither signature, without waiting for more input.
  EXPECT_TRUE(std::holds_alternative<Invalid>(parse("S")));
  EXPECT_TRUE(std::holds_alternative<Invalid>(parse("\r\nX")));
}

}  // namespace
}  // namespace taskoro::sshd::proxyproto
