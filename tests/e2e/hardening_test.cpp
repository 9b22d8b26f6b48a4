// Hostile and faulty peers before login: the login time limit and the caps on connections that
// have not logged in yet.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/e2e_test.hpp"

namespace taskoro::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDropped = "Dropped a connection that has not logged in";

// Connections the test opened, closed when it ends.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) close(fd);
  }
  int Open(const std::string& source, int port) {
    const int fd = ConnectFrom(source, port);
    EXPECT_GE(fd, 0) << "connect from " << source;
    fds.push_back(fd);
    return fd;
  }
};

class HardeningTest : public DaemonTest {
 protected:
  CommandResult AliceLogsIn() { return Ssh(world_->Alice(), World::kSpace); }
};

TEST_F(HardeningTest, ConnectionsThatDoNotLogInAreClosedAfterTheLoginTimeLimit) {
  StartWorld(nullptr, false, {"--login-grace-time=2s"});
  const std::string timeUp = "Error on handshaking: login time limit exceeded";
  const auto start = std::chrono::steady_clock::now();
  Sockets sockets;
  const int silent = sockets.Open("127.0.0.1", port_);
  const int bannerOnly = sockets.Open("127.0.0.1", port_);
  const std::string banner = "SSH-2.0-OpenSSH_9.2\r\n";
  ASSERT_EQ(write(bannerOnly, banner.data(), banner.size()), static_cast<ssize_t>(banner.size()));
  // A client that stops in the middle of its authentication.
  HeldLogins held(world_->Dir(), world_->Alice());
  auto paused = held.Start(port_, World::kSpace);
  ASSERT_TRUE(WaitUntil([&] { return held.Waiting() == 1; }, 20s)) << paused->Err();

  // Meanwhile a client that logs in at once is served.
  const auto served = AliceLogsIn();
  EXPECT_EQ(served.exitCode, 1) << served.err;
  EXPECT_EQ(served.err, kGreeting);

  EXPECT_TRUE(ClosedByPeer(silent, 20s));
  EXPECT_TRUE(ClosedByPeer(bannerOnly, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  // The held login ends too; its client learns of it once it goes on.
  EXPECT_EQ(WaitForLines(timeUp, 3, 20s).size(), 3u) << daemon_->Stderr();
  held.Release();
  EXPECT_EQ(paused->Wait(20s), 255) << paused->Err();
  // Alice's login, and the held client's key offer.
  EXPECT_EQ(Lines("PublicKeyAuthentication").size(), 2u);
  EXPECT_EQ(Lines("ChannelRequest").size(), 1u);
}

TEST_F(HardeningTest, SurplusConnectionsAreDroppedAtOnceWhileOthersStillLogIn) {
  // Three at a time from one address, five in all.
  StartWorld(nullptr, false, {"--per-source-max-startups=3", "--max-startups=5"});
  Sockets sockets;
  for (int i = 0; i < 3; ++i) sockets.Open("127.0.0.2", port_);
  // The surplus from the same address is closed before the server sends anything.
  for (int i = 0; i < 4; ++i) {
    const int fd = sockets.Open("127.0.0.2", port_);
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 0) << "surplus connection " << i;
  }
  const auto perSource = WaitForLines(kDropped, 4);
  ASSERT_EQ(perSource.size(), 4u);
  for (const auto& line : perSource) {
    EXPECT_EQ(line["limit"], "per-source-max-startups");
    EXPECT_EQ(line["not_logged_in"], 3);
    EXPECT_TRUE(line.value("remote_addr", "").starts_with("127.0.0.2:")) << line;
  }
  // Another address still gets in.
  const auto other = AliceLogsIn();
  EXPECT_EQ(other.exitCode, 1) << other.err;
  EXPECT_EQ(other.err, kGreeting);

  // Two more sources fill the total; then even a new address is dropped.
  const int third = sockets.Open("127.0.0.3", port_);
  sockets.Open("127.0.0.4", port_);
  const int late = sockets.Open("127.0.0.1", port_);
  char byte;
  EXPECT_EQ(read(late, &byte, 1), 0);
  const auto total = WaitForLines(kDropped, 5);
  ASSERT_EQ(total.size(), 5u);
  EXPECT_EQ(total[4]["limit"], "max-startups");
  EXPECT_EQ(total[4]["not_logged_in"], 5);

  // A place freed is a place for the next login.
  shutdown(third, SHUT_RDWR);
  EXPECT_TRUE(WaitUntil([&] { return AliceLogsIn().exitCode == 1; }, 10s));
}

}  // namespace
}  // namespace taskoro::testing
