/*
 * Tests Cidr::Parse, Cidr::Contains and ParseIP with tables of cases. Parse must either give
 * canonical text or refuse with an exact message. Canonical text puts IPv6 in lower case with
 * zeros compressed, widens a bare address to a full-length prefix and shows an IPv4-mapped network
 * as IPv4. Containment is checked from text and from the 16 bytes ParseIP returns, so the two
 * paths must agree.
 */
#include "shared/util/cidr.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace taskoro::util {
namespace {

TEST(CidrTest, ParsesNetworksAndBareAddressesToTheirCanonicalText) {
  const struct {
    std::string text;
    std::string canonical;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"192.0.2.7", "192.0.2.7/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.0.2.128/25", "192.0.2.128/25"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1/128"},
      {"::/0", "::/0"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"::ffff:192.0.2.7", "192.0.2.7/32"},
  };
  for (const auto& c : cases) {
    const auto cidr = Cidr::Parse(c.text);
    // ASSERT ends the test on a failed parse before cidr-> is used, and gtest streams the error
    // text only when the assertion fails, so error() is never reached on success.
    ASSERT_TRUE(cidr.has_value()) << c.text << ": " << cidr.error().what();
    EXPECT_EQ(cidr->String(), c.canonical) << c.text;
  }
}

// Refusals cover stray spaces and a shortened dotted address. They also cover a prefix that is not
// plain decimal (sign, leading zero, empty, extra slash), a zone index and host bits set. A mapped
// prefix under 96 is refused because it would reach past the mapped range.
TEST(CidrTest, RefusesWhatIsNotExactlyANetwork) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", R"("" is not an IP address or network)"},
      {"example.com", R"("example.com" is not an IP address or network)"},
      {" 10.0.0.0/8", R"(" 10.0.0.0/8" is not an IP address or network)"},
      {"10.0.0/8", R"("10.0.0/8" is not an IP address or network)"},
      {"10.0.0.0/", R"("10.0.0.0/" has no prefix length from 0 to 32)"},
      {"10.0.0.0/33", R"("10.0.0.0/33" has no prefix length from 0 to 32)"},
      {"10.0.0.0/+8", R"("10.0.0.0/+8" has no prefix length from 0 to 32)"},
      {"10.0.0.0/-8", R"("10.0.0.0/-8" has no prefix length from 0 to 32)"},
      {"10.0.0.0/08", R"("10.0.0.0/08" has no prefix length from 0 to 32)"},
      {"10.0.0.0/8 ", R"("10.0.0.0/8 " has no prefix length from 0 to 32)"},
      {"10.0.0.0/8/8", R"("10.0.0.0/8/8" has no prefix length from 0 to 32)"},
      {"2001:db8::/129", R"("2001:db8::/129" has no prefix length from 0 to 128)"},
      {"fe80::1%eth0", R"("fe80::1%eth0" is not an IP address or network)"},
      {"10.0.0.1/8",
       R"("10.0.0.1/8" has bits set beyond its prefix length (the network is 10.0.0.0/8))"},
      {"2001:db8::1/32",
       R"("2001:db8::1/32" has bits set beyond its prefix length (the network is 2001:db8::/32))"},
      {"::ffff:10.0.0.0/64", R"("::ffff:10.0.0.0/64" reaches beyond the IPv4-mapped addresses)"},
  };
  for (const auto& c : cases) {
    const auto cidr = Cidr::Parse(c.text);
    ASSERT_FALSE(cidr.has_value()) << c.text;
    EXPECT_EQ(cidr.error().what(), c.error) << c.text;
  }
}

TEST(CidrTest, ContainsTheAddressesOfItsPrefixOnly) {
  const struct {
    std::string network;
    std::string address;
    bool contained;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // how a dual-stack listener shows IPv4 callers
      {"192.0.2.128/25", "192.0.2.128", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"10.0.0.0/8", "", false},
      {"10.0.0.0/8", "10.0.0.1:80", false},
  };
  for (const auto& c : cases) {
    const auto cidr = Cidr::Parse(c.network);
    EXPECT_EQ(cidr->Contains(c.address), c.contained) << c.network << " " << c.address;
    // Addresses taken from a socket come as bytes and must be judged alike.
    if (const auto ip = ParseIP(c.address)) {
      // Only texts that ParseIP accepts reach this check, so the empty and port cases are tried as
      // text alone.
      EXPECT_EQ(cidr->Contains(*ip), c.contained) << c.network << " " << c.address << " as bytes";
    }
  }
}

// ParseIP gives IPv4 as IPv4-mapped IPv6 bytes, so a plain IPv4 text and its ::ffff: form give the
// same bytes. Hex case is ignored. A prefix, a short address, a trailing space or a zone index
// gives nullopt.
TEST(ParseIPTest, GivesIPv4AsMappedIPv6AndRefusesAllElse) {
  const IPBytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  const IPBytes v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const struct {
    std::string text;
    std::optional<IPBytes> ip;
  } cases[] = {
      {"192.0.2.7", mapped},     {"::ffff:192.0.2.7", mapped}, {"2001:db8::1", v6},
      {"2001:DB8:0::1", v6},     {"", std::nullopt},           {"192.0.2.7/32", std::nullopt},
      {"192.0.2", std::nullopt}, {"192.0.2.7 ", std::nullopt}, {"fe80::1%eth0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIP(c.text), c.ip) << c.text;
}

}  // namespace
}  // namespace taskoro::util
