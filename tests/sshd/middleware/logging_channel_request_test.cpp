#include "sshd/middleware/logging_channel_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sshd/handler/channel/git_exec_handler.hpp"
#include "sshd/handler/permissions.hpp"
#include "sshd/support/logging_channel.hpp"
#include "tests/support/fakes/fake_ssh_channel.hpp"
#include "tests/support/fakes/fake_ssh_request.hpp"
#include "tests/support/metric_values.hpp"
#include "tests/support/recording_logger.hpp"

namespace taskoro::sshd::middleware {
namespace {

using testing::FakeSshChannel;
using testing::FakeSshRequest;
using testing::RecordingLogger;
using transport::SessionPermissions;

class LoggingChannelRequestTest : public ::testing::Test {
 protected:
  // Wraps a handler that runs `body` on the LoggingChannel it is given.
  void serve(const std::string& type, const SessionPermissions& perms,
             std::function<void(support::LoggingChannel&)> body) {
    auto next = std::make_shared<server::ChannelRequestHandlerFunc>(
        [body](const std::shared_ptr<transport::SshChannel>& ch,
               const std::shared_ptr<transport::SshRequest>&, const SessionPermissions&) {
          auto lch = std::dynamic_pointer_cast<support::LoggingChannel>(ch);
          if (!lch) throw std::logic_error("not a LoggingChannel");
          body(*lch);
        });
    NewLoggingChannelRequest(logger, gitCommands)(next)->Serve(
        channel, std::make_shared<FakeSshRequest>(type, true), perms);
  }

  testing::LogEntry onlyLine() const {
    const auto entries = logger->Entries();
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? testing::LogEntry{} : entries.back();
  }

  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  metrics::RegistryPtr registry = std::make_shared<metrics::Registry>();
  std::shared_ptr<metrics::GitMetrics> gitCommands =
      std::make_shared<metrics::GitMetrics>(registry);
  std::shared_ptr<FakeSshChannel> channel = std::make_shared<FakeSshChannel>();
};

const SessionPermissions kPerms{{
    {handler::PermissionsKeySessionID, "0fa0"},
    {handler::PermissionsKeySpaceKey, "demo"},
    {handler::PermissionsKeySpaceID, "123"},
    {handler::PermissionsKeyUserID, "dev01"},
    {handler::PermissionsKeyRemoteAddr, "192.0.2.7"},
}};

TEST_F(LoggingChannelRequestTest, LogsWhatTheHandlerRecorded) {
  serve("exec", kPerms, [](support::LoggingChannel& lch) {
    lch.CmdArgs = {"git-upload-pack", "'/PROJ/repo.git'"};
    lch.Pid = 4242;
    (void)lch.Write(std::string_view("PACK\n"));
    lch.ExitCode = 0;
  });

  const auto line = onlyLine();
  EXPECT_EQ(line.level, logger::Level::Info);
  EXPECT_EQ(line.msg, "ChannelRequest");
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
  EXPECT_EQ(std::get<std::int64_t>(*line.Value("size")), 5);
  EXPECT_EQ(std::get<std::int64_t>(*line.Value("pid")), 4242);
  EXPECT_EQ(line.Text("clean_process_log"), "");
  EXPECT_EQ(std::get<std::uint64_t>(*line.Value("exit_code")), 0u);
  EXPECT_EQ(line.Text("exit_message"), "");
  EXPECT_EQ(line.Text("error"), "");
  // The handler's writes reached the client through the wrapper.
  EXPECT_EQ(channel->Data(), "PACK\n");
}

TEST_F(LoggingChannelRequestTest, LogsRefusalsAndFailures) {
  const struct {
    const char* name;
    std::function<void(support::LoggingChannel&)> body;
    std::uint64_t exitCode;
    std::string exitMessage;
    std::string error;
  } cases[] = {
      {"refused",
       [](support::LoggingChannel& lch) {
         lch.ExitCode = 1;
         lch.ExitMessage = "ERROR: Repository not found.";
       },
       1, "ERROR: Repository not found.", ""},
      {"start failed",
       [](support::LoggingChannel& lch) {
         lch.ExitCode = 1;
         lch.Err = util::Error::Wrap(util::Error("no such file or directory"), "Failed cmd.Start");
       },
       1, "", "Failed cmd.Start: no such file or directory"},
      {"given up by the limiter", [](support::LoggingChannel&) {}, 0, "", ""},
  };
  for (const auto& c : cases) {
    logger = std::make_shared<RecordingLogger>();

    serve("exec", kPerms, c.body);

    const auto line = onlyLine();
    EXPECT_EQ(line.Text("cmd"), "") << c.name;
    EXPECT_EQ(std::get<std::int64_t>(*line.Value("size")), 0) << c.name;
    EXPECT_EQ(std::get<std::int64_t>(*line.Value("pid")), 0) << c.name;
    EXPECT_EQ(std::get<std::uint64_t>(*line.Value("exit_code")), c.exitCode) << c.name;
    EXPECT_EQ(line.Text("exit_message"), c.exitMessage) << c.name;
    EXPECT_EQ(line.Text("error"), c.error) << c.name;
  }
}

TEST_F(LoggingChannelRequestTest, MissingPermissionsLogAsEmptyTexts) {
  serve("shell", SessionPermissions{}, [](support::LoggingChannel&) {});

  const auto line = onlyLine();
  for (const auto* key : {"remote_addr", "session_id", "space_key", "user_id"}) {
    const auto* value = line.Value(key);
    ASSERT_NE(value, nullptr) << key;
    EXPECT_EQ(std::get<std::string>(*value), "") << key;
  }
  EXPECT_EQ(line.Text("type"), "shell");
}

TEST_F(LoggingChannelRequestTest, ElapsedTimeCoversTheHandler) {
  std::chrono::steady_clock::duration spent{};
  serve("exec", kPerms, [&](support::LoggingChannel&) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1)) {
    }
    spent = std::chrono::steady_clock::now() - start;
  });

  EXPECT_GE(std::get<std::chrono::nanoseconds>(*onlyLine().Value("elapsed_time")), spent);
}

TEST_F(LoggingChannelRequestTest, WritesTheLineWhenTheHandlerEndsAbnormally) {
  EXPECT_THROW(serve("exec", kPerms,
                     [](support::LoggingChannel& lch) {
                       lch.Pid = 77;
                       throw std::runtime_error("bug");
                     }),
               std::runtime_error);

  EXPECT_EQ(std::get<std::int64_t>(*onlyLine().Value("pid")), 77);
}

TEST_F(LoggingChannelRequestTest, CountsExecRequestsByCommandAndOutcome) {
  using handler::channel::MsgNotAllowedCommand;
  using handler::channel::MsgTooManyOperations;
  const std::vector<std::string> upload{"git-upload-pack", "'/PROJ/repo.git'"};
  const std::vector<std::string> receive{"git-receive-pack", "'/PROJ/repo.git'"};
  const struct {
    std::string name;
    std::function<void(support::LoggingChannel&)> record;
    std::string command;
    std::string outcome;
  } cases[] = {
      {"ran well",
       [&](support::LoggingChannel& l) {
         l.CmdArgs = upload;
         l.Pid = 42;
       },
       "git-upload-pack", "ok"},
      {"git exited non-zero",
       [&](support::LoggingChannel& l) {
         l.CmdArgs = receive;
         l.Pid = 42;
         l.ExitCode = 128;
       },
       "git-receive-pack", "git_failed"},
      {"could not start",
       [&](support::LoggingChannel& l) {
         l.CmdArgs = upload;
         l.ExitCode = 1;
         l.Err = util::Error("Failed cmd.Start");
       },
       "git-upload-pack", "git_failed"},
      {"channel closed while running",
       [&](support::LoggingChannel& l) {
         l.CmdArgs = upload;
         l.Pid = 42;
         l.ExitCode = 1;
         l.Err = util::Error("channel closed");
       },
       "git-upload-pack", "cut"},
      {"not a git command",
       [&](support::LoggingChannel& l) {
         l.CmdArgs = {"ls", "-l"};
         l.ExitCode = 1;
         l.ExitMessage = MsgNotAllowedCommand;
       },
       "other", "refused"},
      {"limiter gave up",
       [&](support::LoggingChannel& l) {
         l.CmdArgs = receive;
         l.ExitCode = 1;
         l.ExitMessage = MsgTooManyOperations;
       },
       "git-receive-pack", "limiter_timeout"},
  };
  std::map<std::pair<std::string, std::string>, double> expected;
  for (const auto& c : cases) {
    serve("exec", kPerms, c.record);
    ++expected[{c.command, c.outcome}];
    for (const auto& [labels, count] : expected) {
      EXPECT_EQ(testing::MetricValue(*registry, "taskoro_sshd_git_commands_total",
                                     {{"command", labels.first}, {"outcome", labels.second}}),
                count)
          << c.name;
    }
  }
  EXPECT_EQ(testing::MetricValue(*registry, "taskoro_sshd_git_command_duration_seconds",
                                 {{"command", "git-upload-pack"}}),
            3);

  // Other request types are no git commands.
  serve("shell", kPerms, [&](support::LoggingChannel& l) { l.ExitCode = 1; });
  EXPECT_EQ(testing::MetricValue(*registry, "taskoro_sshd_git_command_duration_seconds",
                                 {{"command", "other"}}),
            1);
}

TEST_F(LoggingChannelRequestTest, CountsTheBytesEachWay) {
  channel->Feed(std::string(16, 'i'));
  channel->EndInput();
  serve("exec", kPerms, [](support::LoggingChannel& l) {
    l.CmdArgs = {"git-receive-pack", "'/PROJ/repo.git'"};
    char buf[64];
    while (l.Read(buf).n > 0) {
    }
    (void)l.Write(std::string(700, 'o'));
  });
  const std::map<std::string, std::string> receive{{"command", "git-receive-pack"}};
  EXPECT_EQ(testing::MetricValue(*registry, "taskoro_sshd_git_sent_bytes_total", receive), 700);
  EXPECT_EQ(testing::MetricValue(*registry, "taskoro_sshd_git_received_bytes_total", receive), 16);
}

}  // namespace
}  // namespace taskoro::sshd::middleware
