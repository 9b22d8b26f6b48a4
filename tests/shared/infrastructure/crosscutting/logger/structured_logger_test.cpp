/*
 * Drives the JSON line logger end to end, with its line and error descriptors pointed at in-memory
 * files, and compares the exact text written. The fixture gives each logger a clock that returns
 * now_ and counts its reads. Tests move time by changing now_, and can prove the clock is never
 * read for a dropped debug entry. Callers are checked through at(), which pins each logged call to
 * a line of this file. Writes also go to a slowly read non-blocking pipe, to show that lines still
 * arrive whole under concurrent writers.
 */
#include "shared/infrastructure/crosscutting/logger/structured_logger.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace taskoro::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// An in-memory file that receives what the logger writes.
class Capture {
 public:
  // memfd_create makes an anonymous file that exists only in memory and goes away when closed.
  Capture() : fd_(::memfd_create("log", 0)) {}
  ~Capture() { ::close(fd_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  int Fd() const { return fd_; }
  // Reads with pread from an explicit offset, so the file offset at which the logger keeps writing
  // never moves. The loop stops at end of file (0) or on an error (-1).
  std::string Text() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) return text;
      text.append(buffer, n);
      at += n;
    }
  }
  // The lines without their newlines; a last line without newline would show up as such.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string text = Text();
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      // For a last piece with no newline, npos as the length takes the rest of the text.
      lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) lines.back() += "<no newline>";
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

 private:
  int fd_;
};

// The line without its "stacktrace" key, which depends on the build.
std::string withoutStack(const std::string& line) {
  // Relies on the stack being the last key, so cutting there and closing the brace still leaves
  // the object whole.
  const std::size_t at = line.find(",\"stacktrace\":");
  return at == std::string::npos ? line : line.substr(0, at) + "}";
}

// The "caller" text of a statement of this file.
std::string at(int line) { return "logger/structured_logger_test.cpp:" + std::to_string(line); }

class StructuredLoggerTest : public ::testing::Test {
 protected:
  // Every logger made here writes into the fixture's captures and reads now_ through the counting
  // clock.
  std::shared_ptr<logger::Logger> Make(bool debug = false) {
    return logger::NewStructuredLogger(
        model::LoggerConfig{.Debug = debug},
        {.lineFd = lines_.Fd(), .errorFd = errors_.Fd(), .clock = [this] {
           ++clockReads_;
           return now_;
         }});
  }

  Capture lines_;
  Capture errors_;
  // Every expected line shows this instant as "ts":1700000000.1234567.
  std::chrono::system_clock::time_point now_{1700000000123456789ns};
  std::atomic<int> clockReads_ = 0;  // the clock is read from several threads
};

TEST_F(StructuredLoggerTest, WritesExactLinesInKeyOrder) {
  auto log = Make();
  const std::string head = R"({"level":"info","ts":1700000000.1234567,"caller":")";
  const std::string text = "ssh";
  // A uint8_t is written as the number 128, not as a character.
  const std::uint8_t exitCode = 128;

  // The five calls must stay on consecutive lines, because their callers are counted from this
  // one.
  const int first = __LINE__ + 1;
  log->Infof("Start server on port: {}, {}", 2222, text);
  // With no arguments the template is taken unchanged, so "%" and "{}" are left as they are.
  log->Infof("100% {} sure");
  // The duration comes out in seconds (0.0025), and both "ok" keys are kept in call order.
  log->Infow("ChannelRequest", "elapsed", 2500us, "exit_code", exitCode, "ok", true, "ok", false);
  log->Info("count:", 3, 4, "done");
  log->Warnw("AUDITLOG", "user_id", "u-1", "space_id", std::int64_t{-7});

  EXPECT_THAT(
      lines_.Lines(),
      ElementsAre(
          head + at(first) + R"(","msg":"Start server on port: 2222, ssh"})",
          head + at(first + 1) + R"(","msg":"100% {} sure"})",
          head + at(first + 2) +
              R"(","msg":"ChannelRequest","elapsed":0.0025,"exit_code":128,"ok":true,"ok":false})",
          head + at(first + 3) + R"(","msg":"count:3 4done"})",
          R"({"level":"warn","ts":1700000000.1234567,"caller":")" + at(first + 4) +
              R"(","msg":"AUDITLOG","user_id":"u-1","space_id":-7})"));
  EXPECT_THAT(errors_.Text(), IsEmpty());
}

TEST_F(StructuredLoggerTest, EscapesMessagesAndFields) {
  auto log = Make();
  const int line = __LINE__ + 1;
  // The caller is the line where the call starts. The literal is split after \x01 because "\x01c"
  // would otherwise be read as one hex escape.
  log->Infow(
      "a\nb\x01"
      "c\xff",
      "k\"ey", "tab\there");
  EXPECT_THAT(lines_.Lines(),
              ElementsAre(R"({"level":"info","ts":1700000000.1234567,"caller":")" + at(line) +
                          R"(","msg":"a\nb\u0001c\ufffd","k\"ey":"tab\there"})"));
}

// Formatting an argument is visible through this counter.
struct Probe {
  // Each format of the Probe adds one to the int this points at.
  int* formatted;
};

}  // namespace
}  // namespace taskoro::logger

// A fmt::formatter specialization has to live in namespace fmt, hence the namespaces are closed
// around it.
template <>
struct fmt::formatter<taskoro::logger::Probe> : fmt::formatter<std::string_view> {
  auto format(const taskoro::logger::Probe& probe, fmt::format_context& ctx) const {
    ++*probe.formatted;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace taskoro::logger {
namespace {

// lines_ is shared by both iterations. The false pass writes nothing, so the true pass finds
// exactly its own three lines.
TEST_F(StructuredLoggerTest, DebugEntriesOnlyWithDebugConfigured) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    auto log = Make(debug);
    int formatted = 0;
    const Probe probe{&formatted};
    log->Debug(probe, 1);
    log->Debugf("{}", probe);
    log->Debugw("debugw", "k", 1);

    const auto lines = lines_.Lines();
    if (!debug) {
      EXPECT_THAT(lines, IsEmpty());
      // With debug off, no argument is formatted and the clock is never read.
      EXPECT_EQ(formatted, 0);
      EXPECT_EQ(clockReads_, 0);
      continue;
    }
    ASSERT_THAT(lines, SizeIs(3));
    for (const auto& line : lines) {
      EXPECT_EQ(nlohmann::json::parse(line)["level"], "debug") << line;
    }
    // Debug and Debugf each format the probe once; Debugw is given no Probe.
    EXPECT_EQ(formatted, 2);
  }
}

TEST_F(StructuredLoggerTest, StackTraceAtErrorLevelOnly) {
  auto log = Make();
  log->Errorw("failed", "error", "space not found");
  log->Error("plain");
  log->Errorf("formatted {}", 1);
  log->Warn("warning");

  const auto lines = lines_.Lines();
  ASSERT_THAT(lines, SizeIs(4));
  for (std::size_t i = 0; i < 3; ++i) {
    // ordered_json keeps the keys in written order, so the last key can be checked.
    const auto entry = nlohmann::ordered_json::parse(lines[i]);
    EXPECT_EQ(entry["level"], "error");
    EXPECT_EQ(std::prev(entry.end()).key(), "stacktrace") << lines[i];
    const std::string stack = entry["stacktrace"];
    // Innermost frame first: the test itself, not the logger.
    EXPECT_THAT(stack.substr(0, stack.find('\n')), ::testing::HasSubstr("TestBody")) << stack;
    // No frame of the logger's own namespace is left in the stack.
    EXPECT_THAT(stack, ::testing::Not(::testing::HasSubstr("taskoro::logger::"))) << stack;
    // Each frame is a function line followed by a tab and file:line. Frames are joined by
    // newlines, with none at the end.
    EXPECT_TRUE(
        std::regex_match(stack, std::regex(R"([^\n]+\n\t[^\n]+:\d+(\n[^\n]+\n\t[^\n]+:\d+)*)")))
        << stack;
  }
  EXPECT_EQ(nlohmann::json::parse(lines[0])["error"], "space not found");
  // Warn level carries no stack.
  EXPECT_FALSE(nlohmann::json::parse(lines[3]).contains("stacktrace"));
}

TEST_F(StructuredLoggerTest, SamplesRepeatedMessagesPerWindow) {
  auto log = Make();
  // 1ms steps keep all 250 entries inside one window, so entries 1 to 100 and then 200 are
  // written.
  for (int n = 1; n <= 250; ++n) {
    log->Infow("Handshaking was terminated", "n", n);
    now_ += 1ms;
  }
  std::vector<int> written;
  for (const auto& line : lines_.Lines()) written.push_back(nlohmann::json::parse(line)["n"]);
  ASSERT_THAT(written, SizeIs(101));
  EXPECT_EQ(written[99], 100);
  EXPECT_EQ(written[100], 200);

  // This second logger writes to the same capture. At 1s steps each entry opens its own window, so
  // all 250 are added to the earlier 101.
  auto spread = Make();
  for (int n = 1; n <= 250; ++n) {
    spread->Infow("Error on handshaking");
    now_ += 1s;
  }
  EXPECT_THAT(lines_.Lines(), SizeIs(101 + 250));
}

TEST_F(StructuredLoggerTest, WritesEveryAuditRecordAmongSampledLines) {
  auto log = Make();
  for (int n = 1; n <= 1000; ++n) {
    log->Infow("PublicKeyAuthentication", "n", n);
    log->Infow("AUDITLOG", "n", n);
    log->Infow("ChannelRequest", "n", n);
    log->Infof("Handshaking was terminated: {}", "EOF");
    // 1000 steps of 900us span under one second, so one window holds them all. The three audit
    // texts pass every time, while the other message keeps 100 plus nine.
    now_ += 900us;
  }
  std::map<std::string, int> counts;
  for (const auto& line : lines_.Lines()) ++counts[nlohmann::json::parse(line)["msg"]];
  EXPECT_EQ(counts, (std::map<std::string, int>{{"AUDITLOG", 1000},
                                                {"ChannelRequest", 1000},
                                                {"Handshaking was terminated: EOF", 109},
                                                {"PublicKeyAuthentication", 1000}}));
}

TEST_F(StructuredLoggerTest, ComplainsAboutMalformedPairsBeforeTheEntry) {
  auto log = Make();
  const std::string head = R"({"level":"dpanic","ts":1700000000.1234567,"caller":")";
  const int first = __LINE__ + 1;
  // A key with no value gets a dpanic complaint written before the entry, and the entry omits that
  // key.
  log->Infow("odd", "k", "v", "dangling");
  // Positions count the arguments after the message: key 1 is at 0 and key true at 4. Both pairs
  // are dropped, and only "k":"v" remains.
  log->Infow("keys", 1, "one", "k", "v", true, 2);
  // With both faults present, the missing-value complaint comes first, then the non-string-key
  // complaint, then the entry. Complaints carry the caller of the logging call.
  log->Infow("both", 7, "x", "dangling");

  const auto lines = lines_.Lines();
  std::vector<std::string> stripped;
  for (const auto& line : lines) stripped.push_back(withoutStack(line));
  EXPECT_THAT(
      stripped,
      ElementsAre(
          head + at(first) + R"(","msg":"Ignored key without a value.","ignored":"dangling"})",
          R"({"level":"info","ts":1700000000.1234567,"caller":")" + at(first) +
              R"(","msg":"odd","k":"v"})",
          head + at(first + 1) +
              R"(","msg":"Ignored key-value pairs with non-string keys.","invalid":[{"position":0,"key":1,"value":"one"},{"position":4,"key":true,"value":2}]})",
          R"({"level":"info","ts":1700000000.1234567,"caller":")" + at(first + 1) +
              R"(","msg":"keys","k":"v"})",
          head + at(first + 2) + R"(","msg":"Ignored key without a value.","ignored":"dangling"})",
          head + at(first + 2) +
              R"(","msg":"Ignored key-value pairs with non-string keys.","invalid":[{"position":0,"key":7,"value":"x"}]})",
          R"({"level":"info","ts":1700000000.1234567,"caller":")" + at(first + 2) +
              R"(","msg":"both"})"));
  // dpanic lies above error level and so carries the stack.
  for (std::size_t i : {0u, 2u, 4u, 5u}) {
    EXPECT_NE(lines[i].find(",\"stacktrace\":"), std::string::npos) << lines[i];
  }
}

TEST_F(StructuredLoggerTest, ReportsFailedWritesAndCarriesOn) {
  // A descriptor opened for reading only, so every write to it fails with EBADF.
  const int readOnly = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  auto log = logger::NewStructuredLogger(
      {}, {.lineFd = readOnly, .errorFd = errors_.Fd(), .clock = [this] { return now_; }});
  log->Info("lost");
  log->Info("lost too");
  ::close(readOnly);

  // Each failed line writes one report to errorFd: the clock's time in UTC and the errno text.
  // Logging carries on afterwards, so two lost lines give two reports.
  const std::string report = "2023-11-14 22:13:20 UTC write error: write: Bad file descriptor";
  EXPECT_THAT(errors_.Lines(), ElementsAre(report, report));
}

TEST_F(StructuredLoggerTest, LinesOfConcurrentCallersStayWhole) {
  auto log = Make();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kPerThread; ++i) {
          log->Infof("thread {} entry {} {}", t, i, std::string(100, 'x'));
        }
      });
    }
  }
  const auto lines = lines_.Lines();
  ASSERT_THAT(lines, SizeIs(kThreads * kPerThread));
  for (const auto& line : lines) {
    // A line mixed with another thread's text would not parse.
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

// Standard error may be a pipe that another process (an ssh client started from the same
// shell, a supervisor) made non-blocking: a reader that falls behind then makes writes fail
// with EAGAIN or stop part-way through a line longer than the pipe takes at once.
TEST_F(StructuredLoggerTest, LinesStayWholeOnANonBlockingPipeThatIsReadSlowly) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: full after a line or two
  auto log = logger::NewStructuredLogger(
      {}, {.lineFd = fds[1], .errorFd = errors_.Fd(), .clock = [this] { return now_; }});

  std::string received;
  // The reader waits until data is readable, takes at most 700 bytes, then pauses 50us so it falls
  // behind the writers. A failed read (-1) just loops, and 0 means every write end is closed.
  std::jthread reader([&received, fd = fds[0]] {
    char chunk[700];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n == 0) return;
      if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(50us);
    }
  });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Short lines and lines longer than the pipe's atomic write size, mixed.
          log->Infof("thread {} entry {} {}", t, i, std::string(i % 3 == 0 ? 6000 : 40, 'x'));
        }
      });
    }
  }
  // The test's logger is dropped before the write end is closed. The reader sees end of file only
  // once that end is closed; until then join would wait forever.
  log.reset();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::vector<std::string> lines;
  for (std::size_t start = 0; start < received.size();) {
    const std::size_t end = received.find('\n', start);
    // A trailing piece with no newline means a line was cut off.
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    lines.push_back(received.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& line : lines) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 120);
  }
  // The full pipe's failed writes must not turn into reports.
  EXPECT_THAT(errors_.Lines(), IsEmpty());
}

}  // namespace
}  // namespace taskoro::logger
