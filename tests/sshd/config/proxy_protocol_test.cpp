// The balancer list of --proxy-protocol-from: accepted forms, refused ones with their message,
// and the switch that needs it.
#include "sshd/config/proxy_protocol.hpp"

#include <gtest/gtest.h>

namespace taskoro::sshd::config {
namespace {

// Builds an expected network from text that is known to parse, for the comparisons below.
util::Cidr net(std::string_view text) { return *util::Cidr::Parse(text); }

// A valid list with the switch off is a success holding an empty optional, so callers can tell "no
// balancers" from an error.
TEST(ProxyProtocolBalancersTest, OffGivesNoBalancers) {
  const auto got = ProxyProtocolBalancers(ParsedOptions{.ProxyProtocolFrom = {"10.0.0.5"}});
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_FALSE(got->has_value());
}

TEST(ProxyProtocolBalancersTest, AddressesAndNetworksOfBothFamilies) {
  const auto got = ProxyProtocolBalancers(ParsedOptions{
      .ProxyProtocol = true,
      .ProxyProtocolFrom = {"10.0.0.5", "", "10.0.8.0/24", "2001:db8::7", "2001:db8::/64",
                            "0.0.0.0/0"},
  });
  ASSERT_TRUE(got) << got.error().what();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got,
            (std::vector<util::Cidr>{net("10.0.0.5/32"), net("10.0.8.0/24"), net("2001:db8::7/128"),
                                     net("2001:db8::/64"), net("0.0.0.0/0")}));
  const auto& single = (**got)[0];
  EXPECT_TRUE(single.Contains(*util::ParseIP("10.0.0.5")));
  EXPECT_FALSE(single.Contains(*util::ParseIP("10.0.0.6")));
  EXPECT_TRUE((**got)[1].Contains(*util::ParseIP("10.0.8.200")));
  EXPECT_FALSE((**got)[1].Contains(*util::ParseIP("10.0.9.1")));
}

TEST(ProxyProtocolBalancersTest, RefusesWhatIsNoAddressOrNetworkEvenWhenOff) {
  const struct {
    std::string entry;
    std::string error;
  } cases[] = {
      {"10.0.0.300", R"("10.0.0.300" is not an IP address or network)"},
      {"balancer.internal", R"("balancer.internal" is not an IP address or network)"},
      {"10.0.0.0/33", R"("10.0.0.0/33" has no prefix length from 0 to 32)"},
      {"10.0.0.0/", R"("10.0.0.0/" has no prefix length from 0 to 32)"},
      {"10.0.0.0/+8", R"("10.0.0.0/+8" has no prefix length from 0 to 32)"},
      {"10.0.0.1,10.0.0.2", R"("10.0.0.1,10.0.0.2" is not an IP address or network)"},
      {"2001:db8::/129", R"("2001:db8::/129" has no prefix length from 0 to 128)"},
      {"10.0.0.1/8",
       R"("10.0.0.1/8" has bits set beyond its prefix length (the network is 10.0.0.0/8))"},
      {"2001:db8::1/64",
       R"("2001:db8::1/64" has bits set beyond its prefix length (the network is 2001:db8::/64))"},
  };
  for (const bool on : {false, true}) {
    for (const auto& c : cases) {
      const auto got = ProxyProtocolBalancers(
          ParsedOptions{.ProxyProtocol = on, .ProxyProtocolFrom = {"10.0.0.5", c.entry}});
      ASSERT_FALSE(got) << c.entry;
      // Every message starts with the flag name.
      EXPECT_EQ(got.error().what(), "--proxy-protocol-from: " + c.error);
    }
  }
}

// With the switch on, an empty list and a list holding only an empty entry fail alike, since empty
// entries add no balancer.
TEST(ProxyProtocolBalancersTest, OnNeedsAtLeastOneBalancer) {
  for (const auto& list : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    const auto got =
        ProxyProtocolBalancers(ParsedOptions{.ProxyProtocol = true, .ProxyProtocolFrom = list});
    ASSERT_FALSE(got);
    EXPECT_EQ(std::string(got.error().what()),
              "--proxy-protocol needs --proxy-protocol-from (TASKORO_PROXY_PROTOCOL_FROM): the "
              "addresses or networks of the balancers that send the PROXY header");
  }
}

}  // namespace
}  // namespace taskoro::sshd::config
