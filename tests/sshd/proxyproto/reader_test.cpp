// Reading the PROXY header off a socket: exactly its bytes, whatever arrives after it and
// however it is cut into pieces; refusals at the end of the stream, at a deadline and at
// bytes that are no header.
#include "sshd/proxyproto/reader.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "shared/util/unique_fd.hpp"

namespace taskoro::sshd::proxyproto {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr const char* kIdentification = "SSH-2.0-OpenSSH_9.2\r\n";

struct SocketPair {
  util::UniqueFd daemon;
  util::UniqueFd balancer;
};

SocketPair socketPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {util::UniqueFd(sv[0]), util::UniqueFd(sv[1])};
}

void send(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// What is left on the socket once the balancer's end is closed.
std::string rest(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string v2Ipv4(const std::string& tlvs) {
  const std::size_t len = 12 + tlvs.size();
  return "\r\n\r\n\0\r\nQUIT\n\x21\x11"s + static_cast<char>(len >> 8) +
         static_cast<char>(len & 0xff) + "\x7f\x00\x00\x05\x7f\x00\x00\x01\xd4\x31\x00\x16"s + tlvs;
}

auto deadline() { return std::chrono::steady_clock::now() + 5s; }

struct ReadCase {
  std::string name;
  std::string header;
  std::string source;
};

class ReadHeaderTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadHeaderTest, TakesTheHeaderAndLeavesTheIdentificationLine) {
  const auto& c = GetParam();
  auto pair = socketPair();
  send(pair.balancer.Get(), c.header + kIdentification);
  pair.balancer.Reset();
  auto header = ReadHeader(pair.daemon.Get(), deadline());
  ASSERT_TRUE(header) << header.error().what();
  EXPECT_EQ(header->source, c.source);
  EXPECT_EQ(rest(pair.daemon.Get()), kIdentification);
}

TEST_P(ReadHeaderTest, TakesTheHeaderSentByteByByte) {
  const auto& c = GetParam();
  auto pair = socketPair();
  std::jthread balancer([&, fd = pair.balancer.Get()] {
    for (char byte : c.header + kIdentification) {
      send(fd, std::string(1, byte));
      std::this_thread::sleep_for(50us);
    }
  });
  auto header = ReadHeader(pair.daemon.Get(), deadline());
  ASSERT_TRUE(header) << header.error().what();
  EXPECT_EQ(header->source, c.source);
  balancer.join();
  pair.balancer.Reset();
  EXPECT_EQ(rest(pair.daemon.Get()), kIdentification);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ReadHeaderTest,
    ::testing::Values(
        ReadCase{"V1", "PROXY TCP4 127.0.0.5 127.0.0.1 54321 22\r\n", "127.0.0.5:54321"},
        ReadCase{"V1Unknown", "PROXY UNKNOWN\r\n", ""},
        ReadCase{"V2", v2Ipv4(""), "127.0.0.5:54321"},
        // Larger than any buffer of the reader: the TLVs are read and dropped in pieces.
        ReadCase{"V2WithTlvs", v2Ipv4("\x04\x0f\xa0"s + std::string(4000, 'p')),
                 "127.0.0.5:54321"}),
    [](const auto& info) { return info.param.name; });

struct RefusalCase {
  std::string name;
  std::string sent;  // then the balancer's end stays open, or is closed when `close`
  bool close;
  std::string error;
  bool peerGone;  // what a health check that only connects looks like
};

class ReadHeaderRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ReadHeaderRefusalTest, Fails) {
  const auto& c = GetParam();
  auto pair = socketPair();
  send(pair.balancer.Get(), c.sent);
  if (c.close) pair.balancer.Reset();
  const auto header = ReadHeader(pair.daemon.Get(), std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().what(), c.error);
  EXPECT_EQ(IsPeerGone(header.error()), c.peerGone);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ReadHeaderRefusalTest,
    ::testing::Values(RefusalCase{"NoHeader", kIdentification, false, "no PROXY header", false},
                      RefusalCase{"ClosedBeforeAnyByte", "", true,
                                  "connection closed before a PROXY header", true},
                      RefusalCase{"ClosedWithin", "PROXY TCP4 127.0.0.5", true,
                                  "connection closed within the PROXY header", false},
                      RefusalCase{"ClosedWithinTlvs", v2Ipv4(std::string(100, 't')).substr(0, 38),
                                  true, "connection closed within the PROXY header", false},
                      RefusalCase{"Silent", "", false, "no complete PROXY header in time", false},
                      RefusalCase{"StalledWithin", "PROXY TCP4 127.0.0.5 ", false,
                                  "no complete PROXY header in time", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace taskoro::sshd::proxyproto
