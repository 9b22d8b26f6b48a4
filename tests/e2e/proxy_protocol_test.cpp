// Two daemons behind a real HAProxy that sends the PROXY header: sharing one repository tree and
// one database, judging and logging the client by the address the header names, refusing
// peers that skip the header or are no listed balancer, and handing one daemon's socket over
// to a new process while the balancer keeps sending clones.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_test.hpp"
#include "tests/support/e2e/haproxy.hpp"

namespace taskoro::testing {
namespace {

using namespace std::chrono_literals;

// The address the clients bind to, as a user somewhere behind the balancer.
constexpr const char* kClientHost = "127.0.0.5";

std::size_t CountIf(const Daemon& daemon, const std::function<bool(const std::string&)>& match) {
  std::size_t n = 0;
  for (const auto& line : daemon.LogLines()) n += match(line.value("msg", "")) ? 1 : 0;
  return n;
}

// Lines of a connection that did not get as far as a login.
std::size_t Refusals(const Daemon& daemon) {
  return CountIf(daemon, [](const std::string& m) {
    return m.starts_with("Refused connection") || m.starts_with("Handshaking was terminated") ||
           m.starts_with("Error on handshaking");
  });
}

// Connections closed at debug level: the balancer's health checks.
std::size_t HealthChecks(const Daemon& daemon) {
  return CountIf(daemon, [](const std::string& m) {
    return m.starts_with("Closed a connection of balancer") ||
           m == "Closed a connection whose peer was already gone";
  });
}

class ProxyProtocolTest : public DaemonTest {
 protected:
  void SetUp() override {
    world_ = std::make_unique<World>();
    // Each daemon serves a socket bound here, a's kept for the hand-over to a new process.
    socketA_ = ListeningTCP();
    ASSERT_TRUE(socketA_.Valid());
    portA_ = PortOf(socketA_.Get());
    a_ = StartBehindBalancer("a", socketA_.Get());
    const auto socketB = ListeningTCP();
    ASSERT_TRUE(socketB.Valid());
    b_ = StartBehindBalancer("b", socketB.Get());
    ASSERT_TRUE(a_->WaitUntilServing()) << a_->Stderr();
    ASSERT_TRUE(b_->WaitUntilServing()) << b_->Stderr();

    // The frontends: version 2 to both daemons in turn, version 1 to a, and version 2 to a
    // from an address the daemons do not list.
    const auto v2 = ListeningTCP(), v1 = ListeningTCP(), unlisted = ListeningTCP();
    ASSERT_TRUE(v2.Valid() && v1.Valid() && unlisted.Valid());
    port_ = PortOf(v2.Get());
    portV1_ = PortOf(v1.Get());
    portUnlisted_ = PortOf(unlisted.Get());
    const std::string a = "127.0.0.1:" + std::to_string(portA_);
    const std::string b = "127.0.0.1:" + std::to_string(PortOf(socketB.Get()));
    const auto bind = [](const UniqueFd& fd) {
      return "  bind fd@" + std::to_string(fd.Get()) + "\n";
    };
    haproxy_ = std::make_unique<HAProxy>(world_->Dir() + "/haproxy",
                                         "frontend v2\n" + bind(v2) +
                                             "  default_backend both\n"
                                             "backend both\n"
                                             "  balance roundrobin\n"
                                             "  server a " +
                                             a +
                                             " send-proxy-v2 check inter 200ms\n"
                                             "  server b " +
                                             b +
                                             " send-proxy-v2 check inter 200ms\n"
                                             "frontend v1\n" +
                                             bind(v1) +
                                             "  default_backend a_v1\n"
                                             "backend a_v1\n"
                                             "  server a " +
                                             a +
                                             " send-proxy\n"
                                             "frontend unlisted\n" +
                                             bind(unlisted) +
                                             "  default_backend a_unlisted\n"
                                             "backend a_unlisted\n"
                                             // The daemon closes these at once, which HAProxy
                                             // would take for a failed connect and try again.
                                             "  retries 0\n"
                                             "  server a " +
                                             a + " send-proxy-v2 source 127.0.0.9\n",
                                         std::vector<int>{v2.Get(), v1.Get(), unlisted.Get()});
  }

  void TearDown() override {
    haproxy_.reset();
    for (auto* daemon : {&a_, &b_}) {
      if (*daemon) {
        EXPECT_EQ((*daemon)->Stop(), 0) << (*daemon)->Stderr();
      }
    }
  }

  // A daemon that takes connections only from the balancer at 127.0.0.1 and serves the listening
  // socket `fd`, handed down as by a supervisor.
  std::unique_ptr<Daemon> StartBehindBalancer(const std::string& name, int fd) {
    const std::string dir = world_->Dir() + "/" + name;
    std::filesystem::create_directories(dir);
    // The monitoring endpoint binds its port itself, so that one can only be guessed.
    auto options = world_->DaemonOptions(PortOf(fd), GuessFreePort());
    options.insert(options.end(),
                   {"--debug", "--proxy-protocol", "--proxy-protocol-from", "127.0.0.1"});
    return std::make_unique<Daemon>(dir, options, std::vector<std::string>{StarterPortEntry(fd)},
                                    std::vector<int>{fd});
  }

  // `ssh -T` as alice to `port` on 127.0.0.1, from `source` when given.
  CommandResult SshTo(int port, const std::string& source = "") {
    auto argv = SshCommand(port, World::kSpace, world_->Alice().privatePath);
    argv.insert(argv.end() - 1, "-T");
    if (!source.empty()) argv.insert(argv.end() - 1, {"-o", "BindAddress=" + source});
    return RunCommand(argv);
  }

  CommandResult Clone(const std::string& name) {
    return Git(world_->Alice(), {"clone", "-q", Url("/PROJ/repo.git"), Work(name)});
  }

  void SetAllowList(const std::string& address, const std::string& mask) {
    world_->Db().Exec(
        "DELETE FROM remote_address; DELETE FROM space_ip_restriction;"
        "INSERT INTO space_ip_restriction (space_id, enabled) VALUES (1, 1);"
        "INSERT INTO remote_address (space_id, ip_address, mask) VALUES (1, '" +
        address + "', '" + mask + "');");
  }

  UniqueFd socketA_;
  int portA_ = 0, portV1_ = 0, portUnlisted_ = 0;
  std::unique_ptr<Daemon> a_, b_;
  std::unique_ptr<HAProxy> haproxy_;
};

TEST_F(ProxyProtocolTest, ClonesAndPushesAlternateBetweenTheDaemons) {
  for (int i = 0; i < 4; ++i) {
    const auto cloned = Clone("clone" + std::to_string(i));
    ASSERT_EQ(cloned.exitCode, 0) << cloned.err;
  }
  EXPECT_EQ(a_->Count("AUDITLOG"), 2u);
  EXPECT_EQ(b_->Count("AUDITLOG"), 2u);

  // Two pushes in a row land on both daemons, each seeing what the other wrote.
  for (int i = 0; i < 2; ++i) {
    const std::string work = Work("clone0");
    WriteRandomFile(work + "/file" + std::to_string(i), 1000);
    ASSERT_EQ(CommitAll(work, "change " + std::to_string(i)).exitCode, 0);
    const auto pushed = Git(world_->Alice(), {"push", "-q", "origin", "HEAD:main"}, work);
    ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
  }
  EXPECT_EQ(RevParse(world_->RepoPath(), "main"), RevParse(Work("clone0"), "HEAD"));
  const auto pushes = [](const Daemon& daemon) {
    std::size_t n = 0;
    for (const auto& line : daemon.LogLines()) {
      n += line.value("msg", "") == "AUDITLOG" &&
           line.value("cmd", "").starts_with("git-receive-pack");
    }
    return n;
  };
  EXPECT_EQ(pushes(*a_), 1u);
  EXPECT_EQ(pushes(*b_), 1u);

  // HAProxy's health checks (a LOCAL header, then the end) leave no line above debug level.
  for (const auto* daemon : {a_.get(), b_.get()}) {
    EXPECT_EQ(Refusals(*daemon), 0u) << daemon->Stderr();
    EXPECT_GE(HealthChecks(*daemon), 1u) << daemon->Stderr();
  }
}

struct AllowCase {
  std::string name;
  bool v1;
  std::string address, mask;
  bool admitted;
};

class ProxyProtocolAllowListTest : public ProxyProtocolTest,
                                   public ::testing::WithParamInterface<AllowCase> {};

TEST_P(ProxyProtocolAllowListTest, JudgesAndLogsTheAddressTheBalancerNames) {
  const auto& c = GetParam();
  SetAllowList(c.address, c.mask);
  // The version 1 frontend reaches daemon a only; version 2 is sent to both in turn.
  const auto result = SshTo(c.v1 ? portV1_ : port_, kClientHost);
  if (c.admitted) {
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(result.err, kGreeting);
  } else {
    EXPECT_EQ(result.exitCode, 255) << result.err;
  }
  std::vector<nlohmann::json> logins;
  for (const auto* daemon : {a_.get(), b_.get()}) {
    for (auto& line : daemon->LogLines()) {
      if (line.value("msg", "") == "PublicKeyAuthentication") logins.push_back(line);
    }
  }
  ASSERT_FALSE(logins.empty());
  for (const auto& line : logins) {
    EXPECT_EQ(line.value("remote_addr", ""), kClientHost) << line.dump();
    EXPECT_EQ(line.value("authenticated", !c.admitted), c.admitted) << line.dump();
    if (!c.admitted) {
      EXPECT_EQ(line.value("error", ""), "not allowed remote address");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ProxyProtocolAllowListTest,
    ::testing::Values(AllowCase{"V2AllowedByItsAddress", false, kClientHost, "32", true},
                      AllowCase{"V2RefusedByTenSlashEight", false, "10.0.0.0", "8", false},
                      AllowCase{"V1AllowedByItsAddress", true, kClientHost, "32", true},
                      AllowCase{"V1RefusedByTenSlashEight", true, "10.0.0.0", "8", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProxyProtocolTest, ListedPeerWithoutHeaderAndHeaderFromUnlistedPeerAreRefused) {
  struct Case {
    std::string name;
    int port;  // the daemon's own port: no header; the unlisted frontend: a header from 127.0.0.9
    std::string line;
  };
  for (const auto& c :
       {Case{"ListedWithoutHeader", portA_, "Refused connection from balancer 127.0.0.1:"},
        Case{"UnlistedWithHeader", portUnlisted_, "Refused connection from 127.0.0.9:"}}) {
    SCOPED_TRACE(c.name);
    const auto before = Refusals(*a_);
    const auto result = SshTo(c.port);
    EXPECT_EQ(result.exitCode, 255) << result.err;
    ASSERT_TRUE(a_->WaitForLog([&](const nlohmann::json& line) {
      return line.value("msg", "").starts_with(c.line);
    })) << a_->Stderr();
    EXPECT_EQ(Refusals(*a_), before + 1) << "one line per refused connection";
  }
  EXPECT_EQ(a_->Count("PublicKeyAuthentication"), 0u);
}

TEST_F(ProxyProtocolTest, HandOverRestartOfOneDaemonLosesNoClone) {
  constexpr int kClones = 16;
  std::vector<CommandResult> results(kClones);
  std::atomic<int> done{0};
  std::jthread clients([&] {
    for (int i = 0; i < kClones; ++i) {
      results[i] = Clone("loop" + std::to_string(i));
      done.fetch_add(1);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load() >= 4; }, 20s));
  auto next = StartBehindBalancer("a2", socketA_.Get());
  ASSERT_TRUE(next->WaitUntilServing()) << next->Stderr();
  a_->Process().Signal(SIGTERM);
  EXPECT_EQ(a_->Process().Wait(20s), 0) << a_->Stderr();
  clients.join();

  for (int i = 0; i < kClones; ++i) {
    EXPECT_EQ(results[i].exitCode, 0) << "clone " << i << ": " << results[i].err;
  }
  EXPECT_EQ(a_->Count("AUDITLOG") + next->Count("AUDITLOG") + b_->Count("AUDITLOG"),
            static_cast<std::size_t>(kClones));
  EXPECT_GE(next->Count("AUDITLOG") + a_->Count("AUDITLOG"), 1u);
  a_ = std::move(next);
}

TEST(ProxyProtocolStartTest, BadBalancerListStopsTheStartWithItsReason) {
  const struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--proxy-protocol"}, "--proxy-protocol needs --proxy-protocol-from"},
      {{"--proxy-protocol", "--proxy-protocol-from", "10.0.0.1/8"},
       R"(--proxy-protocol-from: "10.0.0.1/8" has bits set beyond its prefix length)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{DaemonBinary()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const auto result = RunCommand(argv, {.timeout = 10s});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace taskoro::testing
