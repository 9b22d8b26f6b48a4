/*
 * Drives the channel-request logging middleware around a scripted handler and checks what it logs
 * and counts. ScriptedHandler runs a test body against the channel and keeps the record the body
 * returns. It hands that record to the Served callback from a thread of its own or, when held,
 * only once the test calls Finish. The fixture wraps the handler with NewLoggingChannelRequest and
 * serves one request through ServeAndWait. It then reads the single entry from RecordingLogger and
 * the git counters from the shared registry.
 */
#include "sshd/middleware/logging_channel_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sshd/handler/channel/git_exec_handler.hpp"
#include "sshd/handler/permissions.hpp"
#include "sshd/support/logging_channel.hpp"
#include "tests/support/fakes/fake_ssh_channel.hpp"
#include "tests/support/fakes/fake_ssh_request.hpp"
#include "tests/support/fakes/serve_and_wait.hpp"
#include "tests/support/metric_values.hpp"
#include "tests/support/recording_logger.hpp"

namespace taskoro::sshd::middleware {
namespace {

using server::RequestOutcome;
using server::RequestRecord;
using testing::FakeSshChannel;
using testing::FakeSshRequest;
using testing::RecordingLogger;
using transport::SessionPermissions;

// What the wrapped handler does with the channel it is given, and the record it ends with.
using Body = std::function<RequestRecord(transport::SshChannel&)>;

// A handler that runs its body and tells the end from a thread of its own, as a command that
// ran ends on a worker; or holds the end until the test lets it come.
class ScriptedHandler final : public server::ChannelRequestHandler {
 public:
  explicit ScriptedHandler(Body body) : body_(std::move(body)) {}
  // Delivers an end that is still held at destruction; the exchange in Finish stops a second
  // delivery if the end thread already ran.
  ~ScriptedHandler() override { Finish(); }

  void Serve(const std::shared_ptr<transport::SshChannel>& ch,
             const std::shared_ptr<transport::SshRequest>&, const SessionPermissions&,
             server::Served done) override {
    // The body runs under the lock, so a Finish racing in from another thread waits until both the
    // record and the callback are stored.
    std::lock_guard lock(mu_);
    record_ = body_(*ch);
    done_ = std::move(done);
    // Without hold, the end is delivered from a separate thread, as for a command that ends on a
    // worker; Serve itself returns without calling done.
    if (!hold) end_ = std::jthread([this] { Finish(); });
  }
  // Delivers the record, once.
  void Finish() {
    server::Served done;
    RequestRecord record;
    {
      std::lock_guard lock(mu_);
      // The callback is taken out under the lock and called outside it; a second Finish finds it
      // empty and does nothing.
      done = std::exchange(done_, nullptr);
      record = record_;
    }
    if (done) done(std::move(record));
  }

  bool hold = false;  // set before Serve

 private:
  Body body_;
  std::mutex mu_;
  RequestRecord record_;
  server::Served done_;
  std::jthread end_;  // last: joined before the rest goes
};

class LoggingChannelRequestTest : public ::testing::Test {
 protected:
  // Serves a request of `type` through the middleware around a handler that runs `body`, and
  // returns the record handed on.
  RequestRecord serve(const std::string& type, const SessionPermissions& perms, Body body) {
    ScriptedHandler next(std::move(body));
    // The handler on the stack is destroyed on return, after ServeAndWait has already seen the
    // end.
    const auto record = testing::ServeAndWait(*wrap(next), channel,
                                              std::make_shared<FakeSshRequest>(type, true), perms);
    EXPECT_TRUE(record.has_value()) << "the middleware hands the end on";
    // After a failed expectation an empty record is returned, so the test can go on.
    return record.value_or(RequestRecord{});
  }
  // The middleware around `next`, which must outlive it.
  server::ChannelRequestHandlerPtr wrap(ScriptedHandler& next) {
    return NewLoggingChannelRequest(logger, gitCommands)(
        server::ChannelRequestHandlerPtr(&next, [](server::ChannelRequestHandler*) {}));
  }

  testing::LogEntry onlyLine() const {
    const auto entries = logger->Entries();
    // Each serve should leave exactly one line; when the list is empty, an empty entry is returned
    // instead of reading past it.
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? testing::LogEntry{} : entries.back();
  }

  // Reassigning logger between serves takes effect, because wrap reads this member anew for every
  // request.
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  metrics::RegistryPtr registry = std::make_shared<metrics::Registry>();
  std::shared_ptr<metrics::GitMetrics> gitCommands =
      std::make_shared<metrics::GitMetrics>(registry);
  std::shared_ptr<FakeSshChannel> channel = std::make_shared<FakeSshChannel>();
};

// Values are stored under the handler package's permission keys, which the middleware logs as
// remote_addr, session_id, space_key and user_id.
const SessionPermissions kPerms{{
    {handler::PermissionsKeySessionID, "0fa0"},
    {handler::PermissionsKeySpaceKey, "demo"},
    {handler::PermissionsKeySpaceID, "123"},
    {handler::PermissionsKeyUserID, "dev01"},
    {handler::PermissionsKeyRemoteAddr, "192.0.2.7"},
}};

TEST_F(LoggingChannelRequestTest, LogsWhatTheHandlerRecorded) {
  const auto record = serve("exec", kPerms, [](transport::SshChannel& ch) {
    (void)ch.Write(std::string_view("PACK\n"));
    return RequestRecord{
        .CmdArgs = {"git-upload-pack", "'/PROJ/repo.git'"}, .Pid = 4242, .CleanProcessLog = "gc"};
  });

  const auto line = onlyLine();
  EXPECT_EQ(line.level, logger::Level::Info);
  EXPECT_EQ(line.msg, "ChannelRequest");
  // The order of the keys is checked, not just which keys are present.
  EXPECT_EQ(line.Keys(),
            (std::vector<std::string>{"remote_addr", "session_id", "type", "space_key", "user_id",
                                      "elapsed_time", "cmd", "size", "pid", "clean_process_log",
                                      "exit_code", "exit_message", "error"}));
  EXPECT_EQ(line.Text("remote_addr"), "192.0.2.7");
  EXPECT_EQ(line.Text("session_id"), "0fa0");
  EXPECT_EQ(line.Text("type"), "exec");
  EXPECT_EQ(line.Text("space_key"), "demo");
  EXPECT_EQ(line.Text("user_id"), "dev01");
  EXPECT_TRUE(std::holds_alternative<std::chrono::nanoseconds>(*line.Value("elapsed_time")));
  EXPECT_EQ(line.Text("cmd"), "git-upload-pack '/PROJ/repo.git'");
  // size is the 5 bytes of PACK\n that the body wrote through the channel the middleware passed to
  // it.
  EXPECT_EQ(std::get<std::int64_t>(*line.Value("size")), 5);
  EXPECT_EQ(std::get<std::int64_t>(*line.Value("pid")), 4242);
  EXPECT_EQ(line.Text("clean_process_log"), "gc");
  EXPECT_EQ(std::get<std::uint64_t>(*line.Value("exit_code")), 0u);
  EXPECT_EQ(line.Text("exit_message"), "");
  EXPECT_EQ(line.Text("error"), "");
  // The handler's writes reached the client through the wrapper, and its record the caller.
  EXPECT_EQ(channel->Data(), "PACK\n");
  EXPECT_EQ(record.Pid, 4242);
  EXPECT_EQ(record.CmdArgs, (std::vector<std::string>{"git-upload-pack", "'/PROJ/repo.git'"}));
}

TEST_F(LoggingChannelRequestTest, LogsRefusalsAndFailures) {
  const struct {
    const char* name;
    RequestRecord record;
    std::uint64_t exitCode;
    std::string exitMessage;
    std::string error;
  } cases[] = {
      {"refused",
       {.ExitCode = 1,
        .ExitMessage = "ERROR: Repository not found.",
        .Outcome = RequestOutcome::Refused},
       1,
       "ERROR: Repository not found.",
       ""},
      {"start failed",
       {.ExitCode = 1,
        .Err = util::Error::Wrap(util::Error("no such file or directory"), "Failed cmd.Start"),
        .Outcome = RequestOutcome::Failed},
       1,
       "",
       "Failed cmd.Start: no such file or directory"},
      {"nothing recorded", {}, 0, "", ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh logger, so onlyLine sees only that case's line.
    logger = std::make_shared<RecordingLogger>();

    serve("exec", kPerms, [&](transport::SshChannel&) { return c.record; });

    const auto line = onlyLine();
    EXPECT_EQ(line.Text("cmd"), "") << c.name;
    // No case sets CmdArgs or Pid or writes anything, so cmd, size and pid stay empty or zero
    // whatever the outcome.
    EXPECT_EQ(std::get<std::int64_t>(*line.Value("size")), 0) << c.name;
    EXPECT_EQ(std::get<std::int64_t>(*line.Value("pid")), 0) << c.name;
    EXPECT_EQ(std::get<std::uint64_t>(*line.Value("exit_code")), c.exitCode) << c.name;
    EXPECT_EQ(line.Text("exit_message"), c.exitMessage) << c.name;
    // In the start-failed case the error text joins the Wrap context and the cause with a colon
    // and a space.
    EXPECT_EQ(line.Text("error"), c.error) << c.name;
  }
}

TEST_F(LoggingChannelRequestTest, MissingPermissionsLogAsEmptyTexts) {
  serve("shell", SessionPermissions{}, [](transport::SshChannel&) { return RequestRecord{}; });

  const auto line = onlyLine();
  for (const auto* key : {"remote_addr", "session_id", "space_key", "user_id"}) {
    const auto* value = line.Value(key);
    // The keys are present even with no permissions, holding empty strings rather than being left
    // out.
    ASSERT_NE(value, nullptr) << key;
    EXPECT_EQ(std::get<std::string>(*value), "") << key;
  }
  EXPECT_EQ(line.Text("type"), "shell");
}

TEST_F(LoggingChannelRequestTest, ElapsedTimeCoversTheHandler) {
  std::chrono::steady_clock::duration spent{};
  serve("exec", kPerms, [&](transport::SshChannel&) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1)) {
    }
    spent = std::chrono::steady_clock::now() - start;
    return RequestRecord{};
  });

  // The body's own 1 ms of busy waiting is a lower bound, since the middleware's timing encloses
  // the whole handler call.
  EXPECT_GE(std::get<std::chrono::nanoseconds>(*onlyLine().Value("elapsed_time")), spent);
}

// A command runs on after Serve has returned: its line and its count come with its end.
TEST_F(LoggingChannelRequestTest, WritesTheLineWhenTheRequestIsServedNotWhenServeReturns) {
  ScriptedHandler next([](transport::SshChannel&) {
    return RequestRecord{.CmdArgs = {"git-upload-pack", "'/PROJ/repo.git'"}, .Pid = 77};
  });
  // Set before Serve, so the end is not delivered until the test calls Finish below.
  next.hold = true;
  auto serving = testing::Serving::Start(*wrap(next), channel,
                                         std::make_shared<FakeSshRequest>("exec", true), kPerms);
  // Serve has returned, yet nothing has been logged or counted; both wait for the end.
  EXPECT_TRUE(logger->Entries().empty());
  EXPECT_FALSE(serving->Done());
  EXPECT_EQ(testing::MetricValue(*registry, "taskoro_sshd_git_commands_total",
                                 {{"command", "git-upload-pack"}, {"outcome", "ok"}}),
            0);

  // Finish runs on the test thread here and hands the record through the middleware to the waiting
  // caller.
  next.Finish();

  ASSERT_TRUE(serving->Wait().has_value());
  EXPECT_EQ(std::get<std::int64_t>(*onlyLine().Value("pid")), 77);
  EXPECT_EQ(testing::MetricValue(*registry, "taskoro_sshd_git_commands_total",
                                 {{"command", "git-upload-pack"}, {"outcome", "ok"}}),
            1);
}

TEST_F(LoggingChannelRequestTest, CountsExecRequestsByCommandAndOutcome) {
  using handler::channel::MsgNotAllowedCommand;
  using handler::channel::MsgTooManyCommands;
  using handler::channel::MsgTooManyOperations;
  const std::vector<std::string> upload{"git-upload-pack", "'/PROJ/repo.git'"};
  const std::vector<std::string> receive{"git-receive-pack", "'/PROJ/repo.git'"};
  const struct {
    std::string name;
    RequestRecord record;
    std::string command;
    std::string outcome;
  } cases[] = {
      {"ran well", {.CmdArgs = upload, .Pid = 42}, "git-upload-pack", "ok"},
      {"git exited non-zero",
       {.CmdArgs = receive, .Pid = 42, .ExitCode = 128, .Outcome = RequestOutcome::Failed},
       "git-receive-pack",
       "git_failed"},
      {"could not start",
       {.CmdArgs = upload,
        .ExitCode = 1,
        .Err = util::Error("Failed cmd.Start"),
        .Outcome = RequestOutcome::Failed},
       "git-upload-pack",
       "git_failed"},
      {"channel closed while running",
       {.CmdArgs = upload,
        .Pid = 42,
        .ExitCode = 1,
        .Err = util::Error("channel closed"),
        .Outcome = RequestOutcome::Cut},
       "git-upload-pack",
       "cut"},
      {"not a git command",
       {.CmdArgs = {"ls", "-l"},
        .ExitCode = 1,
        .ExitMessage = std::string(MsgNotAllowedCommand),
        .Outcome = RequestOutcome::Refused},
       "other",
       "refused"},
      {"limiter gave up",
       {.CmdArgs = receive,
        .ExitCode = 1,
        .ExitMessage = std::string(MsgTooManyOperations),
        .Outcome = RequestOutcome::LimiterTimeout},
       "git-receive-pack",
       "limiter_timeout"},
      {"daemon bound reached",
       {.CmdArgs = upload,
        .ExitCode = 1,
        .ExitMessage = std::string(MsgTooManyCommands),
        .Outcome = RequestOutcome::TooManyCommands},
       "git-upload-pack",
       "too_many_commands"},
  };
  std::map<std::pair<std::string, std::string>, double> expected;
  // After each case every label pair seen so far is checked again, so a count that lands under the
  // wrong command or outcome shows up as a mismatch.
  for (const auto& c : cases) {
    serve("exec", kPerms, [&](transport::SshChannel&) { return c.record; });
    ++expected[{c.command, c.outcome}];
    for (const auto& [labels, count] : expected) {
      EXPECT_EQ(testing::MetricValue(*registry, "taskoro_sshd_git_commands_total",
                                     {{"command", labels.first}, {"outcome", labels.second}}),
                count)
          << c.name;
    }
  }
  // Four of the cases ran git-upload-pack, whatever their outcome, so its duration figure stands
  // at 4.
  EXPECT_EQ(testing::MetricValue(*registry, "taskoro_sshd_git_command_duration_seconds",
                                 {{"command", "git-upload-pack"}}),
            4);

  // Other request types are no git commands.
  serve("shell", kPerms, [](transport::SshChannel&) { return RequestRecord{.ExitCode = 1}; });
  EXPECT_EQ(testing::MetricValue(*registry, "taskoro_sshd_git_command_duration_seconds",
                                 {{"command", "other"}}),
            1);
}

TEST_F(LoggingChannelRequestTest, CountsTheBytesEachWay) {
  // The channel holds 16 bytes of input and then end of input, so the body's read loop stops once
  // Read returns 0.
  channel->Feed(std::string(16, 'i'));
  channel->EndInput();
  serve("exec", kPerms, [](transport::SshChannel& ch) {
    char buf[64];
    while (ch.Read(buf).n > 0) {
    }
    (void)ch.Write(std::string(700, 'o'));
    return RequestRecord{.CmdArgs = {"git-receive-pack", "'/PROJ/repo.git'"}};
  });
  const std::map<std::string, std::string> receive{{"command", "git-receive-pack"}};
  // Bytes the handler wrote count as sent and bytes it read count as received, both under the
  // git-receive-pack label taken from CmdArgs.
  EXPECT_EQ(testing::MetricValue(*registry, "taskoro_sshd_git_sent_bytes_total", receive), 700);
  EXPECT_EQ(testing::MetricValue(*registry, "taskoro_sshd_git_received_bytes_total", receive), 16);
}

}  // namespace
}  // namespace taskoro::sshd::middleware
