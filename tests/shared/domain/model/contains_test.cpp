/*
 * Checks RemoteAddress::Contains, which decides whether a client address falls under an entry made
 * of an address and a mask. The mask may be empty (one address), a prefix length, or a dotted
 * mask. The cases show three things: an IPv4 address and its ::ffff: mapped form count as the same
 * client, addresses are compared in parsed form rather than as text, and anything unparsable in
 * the entry, mask or client admits nobody. The file also checks at compile time that the
 * identifier types do not convert into each other or from integers, and that their String() is
 * plain decimal.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "shared/domain/model/model.hpp"

namespace taskoro::model {
namespace {

// One case: the entry's address and mask as configured, the client address as seen, and whether it
// must be admitted.
struct ContainsCase {
  std::string ipAddress;
  std::string mask;
  std::string client;
  bool admitted;
};

class ContainsTest : public testing::TestWithParam<ContainsCase> {};

// Parameters get index names only, so the failure message prints the entry and client to identify
// the case.
TEST_P(ContainsTest, AdmitsExactlyTheClientsOfTheEntry) {
  const auto& c = GetParam();
  const RemoteAddress entry{c.ipAddress, c.mask};
  EXPECT_EQ(entry.Contains(c.client), c.admitted)
      << "entry (" << c.ipAddress << ", mask '" << c.mask << "'), client " << c.client;
}

// Single-address entries: the plain and ::ffff: forms of an IPv4 address match in both directions.
// IPv6 is compared after parsing, so 2001:DB8:0:0::1 matches 2001:db8::1. An address with a port,
// a non-IP, or an empty string admits nobody.
INSTANTIATE_TEST_SUITE_P(
    SingleAddress, ContainsTest,
    testing::Values(ContainsCase{"192.168.1.10", "", "192.168.1.10", true},
                    ContainsCase{"192.168.1.10", "", "::ffff:192.168.1.10", true},
                    ContainsCase{"::ffff:192.168.1.10", "", "192.168.1.10", true},
                    ContainsCase{"192.168.1.10", "", "192.168.1.11", false},
                    ContainsCase{"2001:db8::1", "", "2001:DB8:0:0::1", true},
                    ContainsCase{"2001:db8::1", "", "2001:db8::2", false},
                    ContainsCase{"192.168.1.10", "", "192.168.1.10:22", false},
                    ContainsCase{"not-an-ip", "", "not-an-ip", false},
                    ContainsCase{"", "", "", false}));

INSTANTIATE_TEST_SUITE_P(
    IPv4Networks, ContainsTest,
    testing::Values(ContainsCase{"192.168.1.0", "24", "192.168.1.200", true},
                    ContainsCase{"192.168.1.0", "24", "192.168.2.1", false},
                    ContainsCase{"192.168.1.0", "255.255.255.0", "192.168.1.200", true},
                    ContainsCase{"192.168.1.0", "255.255.255.0", "192.168.2.1", false},
                    ContainsCase{"192.168.1.77", "24", "192.168.1.5", true},
                    ContainsCase{"192.168.1.77", "255.255.255.0", "192.168.1.5", true},
                    ContainsCase{"192.168.1.0", "24", "::ffff:192.168.1.9", true},
                    ContainsCase{"192.168.1.0", "32", "192.168.1.0", true},
                    ContainsCase{"192.168.1.0", "32", "192.168.1.1", false},
                    ContainsCase{"10.0.0.0", "0", "203.0.113.9", true},
                    ContainsCase{"10.0.0.0", "0", "::ffff:203.0.113.9", true},
                    ContainsCase{"10.0.0.0", "0", "2001:db8::1", false},
                    ContainsCase{"10.0.0.0", "0", "::1", false},
                    // A non-contiguous mask: only the first and third bytes count.
                    ContainsCase{"10.0.7.0", "255.0.255.0", "10.99.7.42", true},
                    ContainsCase{"10.0.7.0", "255.0.255.0", "10.0.8.0", false},
                    ContainsCase{"10.0.0.0", "008", "10.200.0.1", true}));

INSTANTIATE_TEST_SUITE_P(
    IPv6Networks, ContainsTest,
    testing::Values(
        ContainsCase{"2001:db8::", "32", "2001:db8:ffff::1", true},
        ContainsCase{"2001:db8::", "32", "2001:db9::1", false},
        ContainsCase{"2001:db8::", "32", "10.0.0.1", false},
        ContainsCase{"::", "0", "2001:db8::1", true}, ContainsCase{"::", "0", "10.0.0.1", false},
        ContainsCase{"2001:db8::1", "128", "2001:db8::1", true},
        // An IPv4-mapped network written in IPv6 form with a prefix over the mapped part.
        ContainsCase{"::ffff:192.168.1.0", "120", "192.168.1.33", true},
        ContainsCase{"::ffff:192.168.1.0", "120", "192.168.2.33", false},
        // An IPv6 address with a dotted mask applies the mapped mask to all bytes.
        ContainsCase{"2001:db8::ffff:c0a8:100", "255.255.255.0", "1::ffff:c0a8:1ff", true},
        ContainsCase{"2001:db8::ffff:c0a8:100", "255.255.255.0", "1::c0a8:1ff", false},
        ContainsCase{"2001:db8::ffff:c0a8:100", "255.255.255.0", "::ffff:c0a8:1ff", false},
        ContainsCase{"2001:db8::ffff:c0a8:100", "255.255.255.0", "192.168.1.255", false}));

// Entries that admit nobody: prefixes wider than the family (33 for IPv4, 129 for IPv6), signs,
// spaces and letters in the mask, an address with its own /8, dotted masks with three parts or a
// trailing dot, leading-zero octets in the address (unlike the 008 prefix), zone ids, octets over
// 255, and an empty client.
INSTANTIATE_TEST_SUITE_P(
    UnparsableAdmitsNobody, ContainsTest,
    testing::Values(ContainsCase{"10.0.0.0", "33", "10.0.0.1", false},
                    ContainsCase{"10.0.0.0", "abc", "10.0.0.1", false},
                    ContainsCase{"10.0.0.0", "-1", "10.0.0.1", false},
                    ContainsCase{"10.0.0.0", "+8", "10.0.0.1", false},
                    ContainsCase{"10.0.0.0", " 8", "10.0.0.1", false},
                    ContainsCase{"2001:db8::", "129", "2001:db8::1", false},
                    ContainsCase{"not-an-ip", "24", "10.0.0.1", false},
                    ContainsCase{"10.0.0.0/8", "24", "10.0.0.1", false},
                    ContainsCase{"10.0.0.0", "255.255.255", "10.0.0.1", false},
                    ContainsCase{"10.0.0.0", "255.255.255.0.", "10.0.0.1", false},
                    ContainsCase{"not-an-ip", "255.255.255.0", "10.0.0.1", false},
                    ContainsCase{"010.0.0.0", "8", "10.0.0.1", false},
                    ContainsCase{"fe80::1%eth0", "64", "fe80::1", false},
                    ContainsCase{"10.0.0.0", "8", "10.0.0.300", false},
                    ContainsCase{"10.0.0.0", "8", "", false}));

// One identifier cannot be passed for another, nor a bare integer for any of them.
static_assert(!std::is_convertible_v<SpaceId, ProjectID>);
static_assert(!std::is_convertible_v<ProjectID, UserID>);
static_assert(!std::is_convertible_v<UserID, RepositoryID>);
// is_convertible checks implicit conversion only, so these fail the build as soon as an identifier
// gains an implicit constructor or conversion operator.
static_assert(!std::is_convertible_v<std::int64_t, SpaceId>);
static_assert(!std::is_convertible_v<SpaceId, std::int64_t>);

// String() gives plain decimal with a minus sign where needed and no separators, up to INT64_MAX.
TEST(IdentifierTest, StringIsTheDecimalText) {
  EXPECT_EQ(SpaceId(0).String(), "0");
  EXPECT_EQ(SpaceId(-42).String(), "-42");
  EXPECT_EQ(RepositoryID(123456789).String(), "123456789");
  EXPECT_EQ(RepositoryID(INT64_MAX).String(), "9223372036854775807");
}

}  // namespace
}  // namespace taskoro::model
