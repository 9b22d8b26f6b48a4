// Obtaining the service's listening socket: SERVER_STARTER_PORT, the own port, keep-alive.
#include "sshd/listener/listen.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/wait.h>

#include <array>
#include <future>
#include <thread>

#include "sshd/listener/keepalive.hpp"
#include "tests/sshd/listener/starter_port.hpp"
#include "tests/sshd/server/fake_transport.hpp"
#include "tests/support/recording_logger.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/temp_dir.hpp"

namespace taskoro::sshd::listener {
namespace {

using testing::ConnectTCP;
using testing::ConnectUnix;
using testing::ListeningTCP;
using testing::ListeningUnix;
using testing::StarterPort;
using testing::UniqueFd;

// F_GETFD returns -1 for a descriptor that is not open, without changing its flags.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// SERVER_STARTER_PORT lists "address=descriptor" entries split by ';'. In each case the first
// entry's descriptor is served, whatever its address text, spaces or any text after a second '='
// say.
TEST(CreateListener, TakesTheFirstInheritedSocketWhateverItsAddressSays) {
  auto second = ListeningTCP();
  // Used only by the last case, where it is the second entry and must stay open.
  const auto b = std::to_string(second.Get());
  for (const auto& entries :
       {std::string("2222={}"), std::string("127.0.0.1:5000={}"), std::string(" 9999 = {} "),
        std::string("2222={}=ignored"), "2222={};2223=" + b}) {
    SCOPED_TRACE(entries);
    auto first = ListeningTCP();
    auto port = testing::PortOf(first.Get());
    // The entry texts are runtime strings, so fmt::runtime is needed to use them as formats.
    StarterPort env(fmt::format(fmt::runtime(entries), first.Get()));

    auto ln = createListener(2222);

    ASSERT_TRUE(ln.has_value()) << ln.error().what();
    // After the listener takes the descriptor, releasing it keeps UniqueFd from closing it as
    // well.
    first.Release();  // the listener owns it now
    EXPECT_EQ((*ln)->network(), Network::TCP);
    // The address comes from the socket itself, not from the entry's text.
    EXPECT_EQ((*ln)->Addr(), "127.0.0.1:" + std::to_string(port));
    auto client = ConnectTCP(port);
    ASSERT_TRUE(client.Valid());
    EXPECT_TRUE((*ln)->Accept().has_value());
    EXPECT_TRUE(IsOpen(second.Get()));
  }
}

// A supervisor hands its sockets over without close-on-exec; git and its hooks must inherit
// neither the served one nor the others.
TEST(CreateListener, EveryHandedOverSocketBecomesCloseOnExec) {
  // Clearing every descriptor flag with F_SETFD 0 mimics a supervisor's hand-over.
  auto served = ListeningTCP();
  auto other = ListeningTCP();
  for (const auto& fd : {served.Get(), other.Get()}) ASSERT_EQ(::fcntl(fd, F_SETFD, 0), 0);
  StarterPort env(fmt::format("2222={};2223={}", served.Get(), other.Get()));

  auto ln = createListener(2222);

  ASSERT_TRUE(ln.has_value()) << ln.error().what();
  const int servedFd = served.Release();  // the listener owns it now
  // The served descriptor and the unserved one below both end up close-on-exec.
  EXPECT_EQ(::fcntl(servedFd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(other.Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(CreateListener, TheKindFollowsTheSocketNotTheAddress) {
  testing::TempDir dir;
  auto path = (dir.Path() / "ssh.sock").string();
  auto unixSocket = ListeningUnix(path);
  ASSERT_TRUE(unixSocket.Valid());
  // The entry looks like a TCP port, but the descriptor is a Unix socket.
  StarterPort env("2222=" + std::to_string(unixSocket.Get()));

  auto ln = createListener(2222);

  ASSERT_TRUE(ln.has_value()) << ln.error().what();
  unixSocket.Release();
  EXPECT_EQ((*ln)->network(), Network::Unix);
  // For a Unix socket, Addr is the socket's path.
  EXPECT_EQ((*ln)->Addr(), path);
  auto client = ConnectUnix(path);
  ASSERT_TRUE(client.Valid());
  EXPECT_TRUE((*ln)->Accept().has_value());
}

TEST(CreateListener, FallsBackToItsOwnPortWhenAnEntryHasNoEqualsSign) {
  auto inherited = ListeningTCP();
  const auto fd = std::to_string(inherited.Get());
  // Unset, empty, "2222" and "2222;2223=x" all fall back. In the last one the first entry lacks
  // '=', so the malformed second entry causes no error.
  for (const char* value : {static_cast<const char*>(nullptr), "", "2222", "2222;2223=x"}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    StarterPort env(value);
    // The fallback binds the number itself: only a guess can test it.
    auto port = testing::GuessFreePort();
    auto ln = createListener(port);
    ASSERT_TRUE(ln.has_value()) << ln.error().what();
    EXPECT_EQ((*ln)->network(), Network::TCP);
    // The fallback listens on every IPv6 address, shown as "[::]".
    EXPECT_EQ((*ln)->Addr(), "[::]:" + std::to_string(port));
    EXPECT_TRUE(ConnectTCP(port).Valid());
  }
  // A trailing ';' leaves an empty entry without '=', so even this valid descriptor is passed over
  // for the service's own port and stays open.
  StarterPort trailing("2222=" + fd + ";");
  auto port = testing::GuessFreePort();
  auto ln = createListener(port);
  ASSERT_TRUE(ln.has_value()) << ln.error().what();
  EXPECT_EQ((*ln)->Addr(), "[::]:" + std::to_string(port));
  EXPECT_TRUE(IsOpen(inherited.Get()));
}

TEST(CreateListener, MalformedEntriesFailWithoutFallback) {
  struct Case {
    std::string value;
    std::string error;
  };
  auto pipeEnds = std::array<int, 2>{};
  ASSERT_EQ(::pipe(pipeEnds.data()), 0);
  UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
  // Created but never bound or listening.
  UniqueFd unbound(::socket(AF_INET, SOCK_STREAM, 0));
  auto good = ListeningTCP();
  const auto pipeFd = std::to_string(readEnd.Get());
  const auto unboundFd = std::to_string(unbound.Get());
  // Signs, an empty descriptor and numbers out of range are all rejected. A bad second entry fails
  // even when the first entry is good.
  for (const auto& [value, error] : std::vector<Case>{
           {"2222=x", "failed to parse '2222=x' as listen target: parsing \"x\": invalid syntax"},
           {"2222=", "failed to parse '2222=' as listen target: parsing \"\": invalid syntax"},
           {"2222=-3",
            "failed to parse '2222=-3' as listen target: parsing \"-3\": invalid syntax"},
           {"2222=+3",
            "failed to parse '2222=+3' as listen target: parsing \"+3\": invalid syntax"},
           {"2222=99999999999",
            "failed to parse '2222=99999999999' as listen target: parsing "
            "\"99999999999\": value out of range"},
           {"2222=" + std::to_string(good.Get()) + ";2223=y",
            "failed to parse '2223=y' as listen target: parsing \"y\": invalid syntax"},
           {"2222=" + pipeFd, "file descriptor " + pipeFd + ": Socket operation on non-socket"},
           {"2222=" + unboundFd, "file descriptor " + unboundFd + ": not a listening socket"},
       }) {
    SCOPED_TRACE(value);
    StarterPort env(value);
    // A fallback would bind port 0 and succeed, which fails the test.
    auto ln = createListener(0);
    ASSERT_FALSE(ln.has_value());
    EXPECT_EQ(ln.error().what(), error);
    // Parse and descriptor failures here leave the good socket and the pipe open. Compare the test
    // below, where earlier listeners are closed.
    EXPECT_TRUE(IsOpen(good.Get()));
    EXPECT_TRUE(IsOpen(readEnd.Get()));
  }
}

TEST(CreateListener, AnUnusableDescriptorClosesTheListenersMadeBeforeIt) {
  auto made = ListeningTCP();
  UniqueFd unbound(::socket(AF_INET, SOCK_STREAM, 0));
  StarterPort env(fmt::format("2222={};2223={}", made.Get(), unbound.Get()));

  // The first entry becomes a listener before the second is found unusable.
  auto ln = createListener(0);

  ASSERT_FALSE(ln.has_value());
  EXPECT_EQ(ln.error().what(),
            fmt::format("file descriptor {}: not a listening socket", unbound.Get()));
  // The earlier listener has been closed, and its descriptor with it.
  EXPECT_FALSE(IsOpen(made.Get()));
  // Released so UniqueFd does not close the descriptor number a second time.
  made.Release();
  // The unusable descriptor is not closed by the failure.
  EXPECT_TRUE(IsOpen(unbound.Get()));
}

// A child process that finds its listening socket at descriptor 3, as a supervisor hands it
// over, serves one connection on it and says "ok" on it.
int ServeOneOnDescriptor3(int socket, Network want) {
  // In the child, _exit leaves the parent's gtest and atexit state alone. Code 2 means the
  // listener was missing or of the wrong kind, 3 that accept or the write failed, and 0 that it
  // succeeded.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(socket, 3);
    ::setenv("SERVER_STARTER_PORT", "2222=3", 1);
    auto ln = createListener(2222);
    if (!ln || (*ln)->network() != want) ::_exit(2);
    auto conn = (*ln)->Accept();
    if (!conn || ::write(conn->Get(), "ok", 2) != 2) ::_exit(3);
    ::_exit(0);
  }
  // The child's pid, which the caller reaps with waitpid.
  return pid;
}

TEST(CreateListener, ServesDescriptor3HandedOverByASupervisor) {
  testing::TempDir dir;
  auto path = (dir.Path() / "ssh.sock").string();
  auto tcp = ListeningTCP();
  auto unixSocket = ListeningUnix(path);
  struct Case {
    int socket;
    Network network;
    std::function<UniqueFd()> connect;
  };
  for (const auto& c : std::vector<Case>{
           {tcp.Get(), Network::TCP, [&] { return ConnectTCP(testing::PortOf(tcp.Get())); }},
           {unixSocket.Get(), Network::Unix, [&] { return ConnectUnix(path); }}}) {
    pid_t child = ServeOneOnDescriptor3(c.socket, c.network);
    // The parent's copy keeps listening, so the connection waits in the backlog until the child
    // accepts it.
    auto client = c.connect();
    ASSERT_TRUE(client.Valid());
    char reply[2] = {};
    EXPECT_EQ(::read(client.Get(), reply, 2), 2);
    EXPECT_EQ(std::string(reply, 2), "ok");
    int status = 0;
    // Reaping the child also confirms it exited with code 0.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(IsTCPPortAvailable, TellsWhetherTheLoopbackPortIsFree) {
  auto busy = ListeningTCP();
  auto port = testing::PortOf(busy.Get());
  // The port is held by `busy`, so the probe cannot take it.
  EXPECT_FALSE(isTCPPortAvailable(port));
  busy.Reset();
  EXPECT_TRUE(isTCPPortAvailable(port));
  // A second true shows the probe does not keep the port it bound.
  EXPECT_TRUE(isTCPPortAvailable(port));  // the probe closed its socket
  // 70000 is above the highest TCP port, 65535, so it is reported unavailable.
  EXPECT_FALSE(isTCPPortAvailable(70000));
}

int IntOption(int fd, int level, int name) {
  // Stays -1 when getsockopt fails, which every expectation below would notice.
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, level, name, &value, &len);
  return value;
}

TEST(TcpKeepAliveListener, AcceptedConnectionsKeepAliveWithoutDelay) {
  auto logger = std::make_shared<testing::RecordingLogger>();
  auto own = SocketListener::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(own.has_value());
  auto port = static_cast<std::uint16_t>(std::stoi((*own)->Addr().substr(10)));
  tcpKeepAliveListener ln(std::move(*own), logger);

  auto client = ConnectTCP(port);
  auto conn = ln.Accept();

  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(IntOption(conn->Get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  // Keep-alive idle time and probe interval are both 15 seconds, and Nagle is turned off.
  EXPECT_EQ(IntOption(conn->Get(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOption(conn->Get(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_NE(IntOption(conn->Get(), IPPROTO_TCP, TCP_NODELAY), 0);
  // Setting the options successfully logs nothing.
  EXPECT_TRUE(logger->Entries().empty());
}

TEST(TcpKeepAliveListener, AConnectionWithoutKeepAliveIsLoggedAndServedAnyway) {
  auto logger = std::make_shared<testing::RecordingLogger>();
  auto fake = std::make_unique<testing::FakeListener>();
  auto peer = fake->FeedConn();  // a Unix socket pair has no TCP options
  tcpKeepAliveListener ln(std::move(fake), logger);

  // The setsockopt failure does not stop Accept from returning the connection.
  auto conn = ln.Accept();

  EXPECT_TRUE(conn.has_value());
  auto entries = logger->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logger::Level::Error);
  // Logged once as an error naming the first TCP option that failed.
  EXPECT_TRUE(entries[0].msg.starts_with("could not enable tcp keepalive: setsockopt TCP_KEEPIDLE"))
      << entries[0].msg;
}

TEST(SocketListener, CloseWakesABlockedAcceptAndRefusesNewConnections) {
  auto ln = SocketListener::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln.has_value());
  auto port = static_cast<std::uint16_t>(std::stoi((*ln)->Addr().substr(10)));
  std::promise<util::Result<UniqueFd>> accepted;
  std::thread acceptor([&] { accepted.set_value((*ln)->Accept()); });
  auto result = accepted.get_future();
  // The timeout confirms Accept is blocked before Close is called.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  EXPECT_TRUE((*ln)->Close().has_value());

  auto r = result.get();
  acceptor.join();
  ASSERT_FALSE(r.has_value());
  // After Close, the blocked Accept reports the closed listener with its address.
  EXPECT_EQ(r.error().what(),
            "accept tcp 127.0.0.1:" + std::to_string(port) + ": use of closed network connection");
  EXPECT_FALSE(ConnectTCP(port).Valid());
  // The port no longer listens, so the connection is refused outright.
  EXPECT_EQ(errno, ECONNREFUSED);
  // Accept on a closed listener keeps failing.
  EXPECT_FALSE((*ln)->Accept().has_value());
}

}  // namespace
}  // namespace taskoro::sshd::listener
