#include "sshd/server/admission.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <vector>

namespace taskoro::sshd::server {
namespace {

sockaddr_storage address(const std::string& text) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
  } else {
    ss.ss_family = AF_UNIX;
  }
  return ss;
}

TEST(SourceOfTest, CountsIPv4ByAddressAndIPv6ByItsSlash64) {
  const struct {
    std::string address;
    std::string want;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"a Unix socket", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceOf(address(c.address)), c.want) << c.address;
}

TEST(SourceOfTest, ReadsAddressesWithTheirPortAsText) {
  const struct {
    std::string address;
    std::string want;
  } cases[] = {
      {"192.0.2.7:5000", "192.0.2.7"},
      {"[2001:db8:1:2::1]:5000", "2001:db8:1:2::/64"},
      {"[::ffff:192.0.2.7]:22", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},  // without a port too
      {"not an address:22", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceOfAddress(c.address), c.want) << c.address;
}

// Rolls that come from a list, so that every drop decision is known in advance.
Admission::Roll rolls(std::vector<int> values) {
  return [values = std::move(values), next = std::size_t{0}]() mutable {
    return values.at(next++ % values.size());
  };
}

TEST(AdmissionTest, DropsEarlyWithAChanceRisingFromRateToFull) {
  // start 2, rate 30, full 6: with 2, 3, 4, 5 pending the chance is 30, 47, 65, 82 percent.
  const AdmissionLimits limits{.Start = 2, .Rate = 30, .Full = 6, .PerSource = 0};
  const struct {
    const char* name;
    int roll;                 // the same for every decision
    std::vector<bool> admit;  // the verdicts of eight attempts in a row, none released
  } cases[] = {
      {"LowRollsDropFromStartOn", 0, {true, true, false, false, false, false, false, false}},
      {"RollAtRateIsAdmitted", 30, {true, true, true, false, false, false, false, false}},
      {"RollOf50PassesUntil65Percent", 50, {true, true, true, true, false, false, false, false}},
      {"RollOf99PassesUntilFull", 99, {true, true, true, true, true, true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto admission = Admission::New(limits, rolls({c.roll}));
    std::vector<Admission::Ticket> held;
    for (std::size_t i = 0; i < c.admit.size(); ++i) {
      auto ticket = admission->Admit("192.0.2.7");
      EXPECT_EQ(ticket.has_value(), c.admit[i]) << "attempt " << i;
      if (ticket) {
        held.push_back(std::move(*ticket));
      } else {
        EXPECT_EQ(ticket.error().Why, Refusal::Cause::Total);
        EXPECT_EQ(ticket.error().Count, static_cast<std::int64_t>(held.size()));
      }
    }
  }
}

TEST(AdmissionTest, SingleNumberDropsEverythingFromIt) {
  auto admission =
      Admission::New({.Start = 3, .Rate = 100, .Full = 3, .PerSource = 0}, rolls({99}));
  std::vector<Admission::Ticket> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::move(*admission->Admit("a")));
  EXPECT_FALSE(admission->Admit("b").has_value());
  held.pop_back();
  EXPECT_TRUE(admission->Admit("b").has_value());
}

TEST(AdmissionTest, CapsEachSourceOnItsOwn) {
  auto admission =
      Admission::New({.Start = 100, .Rate = 30, .Full = 100, .PerSource = 2}, rolls({0}));
  const struct {
    std::string source;
    bool admitted;
  } steps[] = {
      {"127.0.0.2", true},
      {"127.0.0.2", true},
      {"127.0.0.2", false},
      {"127.0.0.1", true},
      {"127.0.0.1", true},
      {"127.0.0.1", false},
      {"2001:db8::/64", true},
      // Connections without a source (a Unix socket) are only counted in all.
      {"", true},
      {"", true},
      {"", true},
  };
  std::vector<Admission::Ticket> held;
  for (const auto& step : steps) {
    auto ticket = admission->Admit(step.source);
    ASSERT_EQ(ticket.has_value(), step.admitted) << step.source;
    if (ticket) {
      held.push_back(std::move(*ticket));
    } else {
      EXPECT_EQ(ticket.error().Why, Refusal::Cause::PerSource);
      EXPECT_EQ(ticket.error().Count, 2);
    }
  }
  EXPECT_EQ(admission->Pending(), 8);
}

// Behind a balancer a connection is admitted without a source and judged by its client later.
TEST(AdmissionTest, MovedTicketCountsUnderItsNewSourceOnly) {
  auto admission =
      Admission::New({.Start = 100, .Rate = 30, .Full = 100, .PerSource = 1}, rolls({0}));
  auto first = admission->Admit("");
  auto second = admission->Admit("");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(admission->Move(*first, "192.0.2.7").has_value());
  const auto refused = admission->Move(*second, "192.0.2.7");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Why, Refusal::Cause::PerSource);
  EXPECT_EQ(admission->Pending(), 2);
  // The refused ticket kept its old place; the moved one frees its new source when released.
  second->Release();
  first->Release();
  EXPECT_EQ(admission->Pending(), 0);
  EXPECT_TRUE(admission->Admit("192.0.2.7").has_value());
}

TEST(AdmissionTest, TicketGivesItsPlaceBackOnceWhicheverWayItEnds) {
  auto admission = Admission::New({.Start = 10, .Rate = 100, .Full = 10, .PerSource = 1});
  {
    auto first = admission->Admit("s");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(admission->Admit("s").has_value());
    // Moving keeps the one place; the moved-from ticket gives nothing back.
    Admission::Ticket moved = std::move(*first);
    EXPECT_EQ(admission->Pending(), 1);
    moved.Release();
    moved.Release();
    EXPECT_EQ(admission->Pending(), 0);
    auto again = admission->Admit("s");
    ASSERT_TRUE(again.has_value());
    // Assigning over a ticket gives back the place it held.
    auto other = admission->Admit("t");
    ASSERT_TRUE(other.has_value());
    *again = std::move(*other);
    EXPECT_EQ(admission->Pending(), 1);
    EXPECT_TRUE(admission->Admit("s").has_value());
  }
  EXPECT_EQ(admission->Pending(), 0);
  // A ticket may outlive every other owner of the admission.
  auto ticket = admission->Admit("s");
  admission.reset();
}

}  // namespace
}  // namespace taskoro::sshd::server
