// Key exchanges against the built daemon: what current and older OpenSSH clients negotiate by
// default, the names of the older list, an operator's narrowed list, and a name the SSH library
// does not know.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_test.hpp"

namespace taskoro::testing {
namespace {

// The OpenSSH 10 client unpacked beside the system's own by scripts/fetch-openssh-client.sh.
constexpr const char* kOpenSsh10 = TASKORO_OPENSSH10_SSH;

struct KexCase {
  const char* name;
  std::vector<std::string> daemonOptions;
  bool openSsh10;  // else the system's OpenSSH 9.2
  std::vector<std::string> sshOptions;
  std::string kex;  // negotiated; empty when the daemon must refuse the client
};

class KexTest : public DaemonTest, public ::testing::WithParamInterface<KexCase> {};

TEST_P(KexTest, ClientNegotiatesTheExpectedExchange) {
  const auto& c = GetParam();
  if (c.openSsh10) {
    ASSERT_TRUE(std::filesystem::exists(kOpenSsh10))
        << kOpenSsh10 << " is missing: run bash scripts/fetch-openssh-client.sh";
  }
  StartWorld(nullptr, false, c.daemonOptions);
  auto argv = SshCommand(port_, World::kSpace, world_->Alice().privatePath);
  if (c.openSsh10) argv.front() = kOpenSsh10;
  argv.insert(argv.end() - 1, "-v");
  argv.insert(argv.end() - 1, c.sshOptions.begin(), c.sshOptions.end());
  const auto result = RunCommand(argv);

  if (c.kex.empty()) {
    EXPECT_EQ(result.exitCode, 255) << result.err;
    EXPECT_NE(result.err.find("no matching key exchange method found"), std::string::npos)
        << result.err;
    EXPECT_TRUE(Lines("PublicKeyAuthentication").empty());
    return;
  }
  EXPECT_EQ(result.exitCode, 1) << result.err;  // the shell greeting
  EXPECT_NE(result.err.find("kex: algorithm: " + c.kex + "\r\n"), std::string::npos) << result.err;
  const auto auth = Lines("PublicKeyAuthentication");
  ASSERT_EQ(auth.size(), 1u) << daemon_->Stderr();
  EXPECT_EQ(auth[0]["authenticated"], true);
  EXPECT_EQ(auth[0]["kex"], c.kex);
}

const std::vector<std::string> kOnlyCurve25519{"--kex-algorithms", "curve25519-sha256"};

std::vector<std::string> asksFor(const std::string& kex) { return {"-o", "KexAlgorithms=" + kex}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, KexTest,
    ::testing::Values(
        KexCase{"OpenSsh10TakesMlKem", {}, true, {}, "mlkem768x25519-sha256"},
        // Debian 12's OpenSSH 9.2 updates ask for the standard name first.
        KexCase{"OpenSsh92TakesSntrup", {}, false, {}, "sntrup761x25519-sha512"},
        // The only name OpenSSH 9.0 to 9.8 know.
        KexCase{"SntrupUnderOpenSshName",
                {},
                false,
                asksFor("sntrup761x25519-sha512@openssh.com"),
                "sntrup761x25519-sha512@openssh.com"},
        KexCase{"Curve25519", {}, false, asksFor("curve25519-sha256"), "curve25519-sha256"},
        KexCase{"Curve25519UnderLibsshName",
                {},
                false,
                asksFor("curve25519-sha256@libssh.org"),
                "curve25519-sha256@libssh.org"},
        KexCase{"NistP521", {}, false, asksFor("ecdh-sha2-nistp521"), "ecdh-sha2-nistp521"},
        KexCase{"Group14Sha1",
                {},
                false,
                asksFor("diffie-hellman-group14-sha1"),
                "diffie-hellman-group14-sha1"},
        KexCase{"NarrowedListServesItsName", kOnlyCurve25519, true, {}, "curve25519-sha256"},
        KexCase{"NarrowedListRefusesAnother", kOnlyCurve25519, true,
                asksFor("mlkem768x25519-sha256"), ""}),
    [](const auto& info) { return info.param.name; });

TEST(KexOptionTest, NameTheLibraryDoesNotKnowStopsTheStart) {
  const World world;
  auto options = world.DaemonOptions(GuessFreePort(), GuessFreePort());
  options.insert(options.end(), {"--kex-algorithms", "curve25519-sha256,no-such-kex"});
  Daemon daemon(world.Dir(), options);
  EXPECT_EQ(daemon.Process().Wait(std::chrono::seconds(20)), 1) << daemon.Stderr();
  EXPECT_NE(daemon.Stderr().find(
                "--kex-algorithms: unsupported key exchange algorithm no-such-kex (libssh "),
            std::string::npos)
      << daemon.Stderr();
}

}  // namespace
}  // namespace taskoro::testing
