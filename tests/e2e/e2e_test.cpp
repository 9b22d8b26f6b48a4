/*
 * Implements the end-to-end fixture's daemon start-up, its log queries, and free helpers for
 * sockets, processes and git repositories. StartWorld builds a World and then calls StartDaemon,
 * which binds the SSH socket itself, passes that descriptor and a StarterPortEntry to Daemon, and
 * blocks until the daemon serves; TearDown stops the daemon and expects status 0. Lines and
 * WaitForLines filter the daemon's parsed JSON log lines by their "msg" field. BackgroundClient
 * spawns a process in a group of its own, with a stdin pipe and output files, and its destructor
 * kills the group if the process has not exited. HeldLogins builds on BackgroundClient: Start
 * spawns ssh clients whose askpass script blocks on a gate file that Release creates.
 */
#include "tests/e2e/e2e_test.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace taskoro::testing {

// world_ must exist before StartDaemon runs, because StartDaemon reads the world's options and
// folder from it.
void DaemonTest::StartWorld(std::unique_ptr<WorldDatabase> db, bool enterprise,
                            const std::vector<std::string>& extraOptions) {
  world_ = std::make_unique<World>(std::move(db), enterprise);
  StartDaemon(extraOptions);
}

void DaemonTest::StartDaemon(const std::vector<std::string>& extraOptions,
                             const std::vector<std::string>& env, int monitorPort) {
  // Closed here once the daemon has its copy: a stopped daemon then refuses connections.
  const auto socket = ListeningTCP();
  ASSERT_TRUE(socket.Valid());
  // port_ is read back from the socket that was actually bound, not taken from a number chosen
  // beforehand.
  port_ = PortOf(socket.Get());
  // The monitoring endpoint binds its port itself, so that one can only be guessed.
  monitorPort_ = monitorPort != 0 ? monitorPort : GuessFreePort();
  auto options = world_->DaemonOptions(port_, monitorPort_);
  options.insert(options.end(), extraOptions.begin(), extraOptions.end());
  // The caller's env is copied so that the starter entry for this socket can be added without
  // changing the caller's list.
  auto daemonEnv = env;
  daemonEnv.push_back(StarterPortEntry(socket.Get()));
  daemon_ =
      std::make_unique<Daemon>(world_->Dir(), options, daemonEnv, std::vector<int>{socket.Get()});
  // An ASSERT inside a void helper returns only from StartDaemon; the calling test goes on unless
  // it checks HasFatalFailure.
  ASSERT_TRUE(daemon_->WaitUntilServing()) << daemon_->Stderr();
}

void DaemonTest::TearDown() {
  // daemon_ stays null when StartDaemon failed before constructing it, for example on an invalid
  // socket; TearDown then checks nothing.
  if (daemon_) {
    const auto status = daemon_->Stop();
    EXPECT_EQ(status, 0) << daemon_->Stderr();
  }
}

void DaemonTest::WaitForMonitor() const {
  // The start line comes just before the port is bound.
  ASSERT_TRUE(
      daemon_->WaitForMessage("Start monitoring server on port: " + std::to_string(monitorPort_)))
      << daemon_->Stderr();
  // Both conditions are polled, because the bound port and the kMonitorThreads (3) threads named
  // "monitor" need not appear together, and a thread baseline taken in between would be off.
  ASSERT_TRUE(WaitUntil([&] {
    const auto names = ThreadNames(daemon_->Process().Pid());
    return PortListened(monitorPort_) && std::ranges::count(names, "monitor") == kMonitorThreads;
  })) << daemon_->Stderr();
}

CommandResult DaemonTest::Ssh(const KeyPair& key, const std::string& user,
                              const std::vector<std::string>& command,
                              const std::vector<std::string>& sshOptions) {
  // argv.end() - 1 puts sshOptions before the last element of SshCommand's list, which this relies
  // on being the destination: ssh takes options only before the destination and takes the remote
  // command after it.
  auto argv = SshCommand(port_, user, key.privatePath);
  argv.insert(argv.end() - 1, sshOptions.begin(), sshOptions.end());
  argv.insert(argv.end(), command.begin(), command.end());
  return RunCommand(argv);
}

CommandResult DaemonTest::Git(const KeyPair& key, const std::vector<std::string>& args,
                              const std::string& cwd) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  // GIT_TERMINAL_PROMPT=0 makes git fail instead of asking for credentials on a terminal, so a
  // refused login ends the command. GitEnv builds the same two entries.
  return RunCommand(
      argv, {.env = {"GIT_SSH_COMMAND=" + GitSshCommand(key.privatePath), "GIT_TERMINAL_PROMPT=0"},
             .cwd = cwd});
}

std::string DaemonTest::Url(const std::string& path, const std::string& user) const {
  return GitUrl(port_, user, path);
}

std::string DaemonTest::Work(const std::string& name) const { return world_->Dir() + "/" + name; }

std::vector<nlohmann::json> DaemonTest::WaitForLines(const std::string& msg, std::size_t count,
                                                     std::chrono::milliseconds timeout) const {
  std::vector<nlohmann::json> lines;
  // WaitUntil's result is ignored: on timeout the lines from the last poll are returned, and the
  // caller compares their count itself.
  WaitUntil(
      [&] {
        lines = Lines(msg);
        return lines.size() >= count;
      },
      timeout);
  return lines;
}

std::vector<std::string> DaemonTest::GitEnv(const KeyPair& key) const {
  return {"GIT_SSH_COMMAND=" + GitSshCommand(key.privatePath), "GIT_TERMINAL_PROMPT=0"};
}

std::vector<nlohmann::json> DaemonTest::Lines(const std::string& msg) const {
  std::vector<nlohmann::json> lines;
  // Each call rereads every log line of the daemon. A line without "msg" compares as empty, so it
  // matches only an empty msg.
  for (auto& line : daemon_->LogLines()) {
    if (line.value("msg", "") == msg) lines.push_back(line);
  }
  return lines;
}

BackgroundClient::BackgroundClient(const std::vector<std::string>& argvIn,
                                   const std::vector<std::string>& envIn,
                                   const std::string& outputPrefix)
    : outPath_(outputPrefix + ".out"), errPath_(outputPrefix + ".err") {
  // The pipe is close-on-exec, so the child keeps only the read end that is dup2'ed onto
  // descriptor 0, and neither original end leaks into it.
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // The output files are truncated on every spawn, so a client that reuses a prefix overwrites an
  // earlier client's output.
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 puts the child in a new group whose id is its own pid; SignalGroup signals
  // -pid_ and reaches that whole group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // Both vectors are copied into mutable strings because posix_spawnp takes char* arrays, and they
  // must outlive the call.
  std::vector<std::string> argv = argvIn;
  std::vector<std::string> env = MergedEnvironment(envIn);
  std::vector<char*> cArgv, cEnv;
  for (auto& a : argv) cArgv.push_back(a.data());
  cArgv.push_back(nullptr);
  for (auto& e : env) cEnv.push_back(e.data());
  cEnv.push_back(nullptr);
  const int spawned =
      posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, cArgv.data(), cEnv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes the read end whatever the outcome; if it kept that end open, the child would
  // never see end of file after CloseInput.
  close(in[0]);
  input_ = in[1];
  // On failure the write end is closed too, and the constructor throws, so no destructor runs and
  // no pid is waited for.
  if (spawned != 0) {
    close(input_);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(spawned));
  }
}

BackgroundClient::~BackgroundClient() {
  CloseInput();
  // A zero timeout only polls. A client that is still running is killed together with its whole
  // group, which also ends any children it started, and is then reaped for up to 10 s.
  if (!Wait(std::chrono::milliseconds(0))) {
    SignalGroup(SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

bool BackgroundClient::Write(const std::string& data) {
  // A client that is already gone must fail the write, not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  // Once input_ is -1 the loop is skipped, so Write after CloseInput returns true only for empty
  // data.
  while (input_ >= 0 && written < data.size()) {
    const ssize_t n = write(input_, data.data() + written, data.size() - written);
    // EINTR retries the write; any other error, or a write of zero bytes, returns false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return written == data.size();
}

void BackgroundClient::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void BackgroundClient::SignalGroup(int sig) const { kill(-pid_, sig); }

std::optional<int> BackgroundClient::Wait(std::chrono::milliseconds timeout) {
  // The status is kept once known, because a reaped child cannot be waited for again; later calls
  // return it without waiting.
  if (!status_) {
    if (const auto status = WaitForExit(pid_, timeout)) {
      // Exit codes pass through unchanged, while a death by signal maps to 128 plus the signal
      // number, as shells report it: SIGKILL (9) gives 137.
      status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }
  }
  return status_;
}

// Both reread their file on each call, so they show what the client has written so far while it
// runs.
std::string BackgroundClient::Out() const { return ReadFile(outPath_); }
std::string BackgroundClient::Err() const { return ReadFile(errPath_); }

bool BackgroundClient::WaitForOut(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Out().find(text) != std::string::npos; }, timeout);
}

bool BackgroundClient::WaitForErr(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Err().find(text) != std::string::npos; }, timeout);
}

namespace {
constexpr const char* kHeldPassphrase = "held-back";
}  // namespace

HeldLogins::HeldLogins(const std::string& dir, const KeyPair& key)
    : dir_(dir + "/held"), key_(dir_ + "/key") {
  std::filesystem::create_directories(dir_);
  // copy_file throws when the target exists, so a second HeldLogins on the same dir fails here.
  std::filesystem::copy_file(key.privatePath, key_);
  std::filesystem::copy_file(key.privatePath + ".pub", key_ + ".pub");
  // ssh-keygen -p adds the passphrase to the copy in place; the world's own key stays unprotected.
  const auto protect = RunCommand({"ssh-keygen", "-q", "-p", "-N", kHeldPassphrase, "-f", key_});
  EXPECT_EQ(protect.exitCode, 0) << protect.err;
  // Marks that it was asked, then answers once the gate file exists (or a minute has passed).
  WriteFile(dir_ + "/askpass",
            "#!/bin/sh\ntouch \"" + dir_ + "/asked.$$\"\n" + "for i in $(seq 1200); do [ -e \"" +
                dir_ + "/gate\" ] && break; sleep 0.05; done\n" + "echo " + kHeldPassphrase + "\n");
  // owner_all replaces the file's permissions with rwx for the owner only, which lets ssh execute
  // the script.
  std::filesystem::permissions(dir_ + "/askpass", std::filesystem::perms::owner_all);
}

std::unique_ptr<BackgroundClient> HeldLogins::Start(int port, const std::string& user) {
  // The first value of an option counts: BatchMode must be off for the passphrase prompt.
  std::vector<std::string> argv{"ssh",          "-p", std::to_string(port), "-i", key_, "-o",
                                "BatchMode=no", "-o", "IdentityAgent=none"};
  argv.insert(argv.end(), SshClientOptions().begin(), SshClientOptions().end());
  argv.push_back(user + "@127.0.0.1");
  // SSH_ASKPASS_REQUIRE=force makes ssh run the askpass script instead of prompting on a terminal.
  // Each client gets its own numbered output prefix from started_.
  return std::make_unique<BackgroundClient>(
      argv,
      MergedEnvironment(
          {"SSH_ASKPASS=" + dir_ + "/askpass", "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none"}),
      dir_ + "/client" + std::to_string(++started_));
}

std::size_t HeldLogins::Waiting() const {
  std::size_t n = 0;
  // Each prompting client's askpass leaves one asked.<pid> file, so the count rises by one per
  // prompt; the key, askpass and gate files do not match the prefix.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    n += entry.path().filename().string().starts_with("asked.") ? 1 : 0;
  }
  return n;
}

// The gate file is never removed, so it releases every client that is waiting now and lets any
// later client through at once.
void HeldLogins::Release() const { WriteFile(dir_ + "/gate", ""); }

void ReleaseHeldGit(BackgroundClient& held) {
  EXPECT_TRUE(held.Write("0000"));
  held.CloseInput();
  EXPECT_EQ(held.Wait(std::chrono::seconds(30)), 0) << held.Err();
}

int ConnectFrom(const std::string& source, int port) {
  // Binding local with port 0 before connecting fixes only the source address; the kernel still
  // picks the source port.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ClosedByPeer(int fd, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[512];
  for (;;) {
    // The time left is recomputed on each round, so a peer that keeps sending data cannot stretch
    // the wait past timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or fails counts as not closed.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const auto n = read(fd, buf, sizeof buf);
    // Data that is read is discarded and the loop polls again; end of file or a reset both mean
    // the peer closed the connection.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

std::vector<pid_t> ProcessesWith(const std::vector<std::string>& words) {
  std::vector<pid_t> found;
  std::error_code ec;
  // The error_code overload turns a failure to open /proc into an empty listing instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
    // With NULs turned into blanks, each word is matched as a substring of the whole command line,
    // so a word may span an argument boundary.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    const bool all = std::ranges::all_of(
        words, [&](const std::string& w) { return cmdline.find(w) != std::string::npos; });
    const pid_t pid = std::stoi(name);
    // ProcessGone drops zombies, which /proc still lists until they are reaped.
    if (all && !ProcessGone(pid)) found.push_back(pid);
  }
  return found;
}

bool ProcessGone(pid_t pid) {
  // /proc/PID/stat: "PID (name) S ..."; the name may hold blanks and parentheses.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // rfind skips any ')' inside the name, and the state letter sits two characters after the last
  // one: "42 (a) b) S ..." gives S. A stat that is empty or cut short counts as gone.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

void WriteRandomFile(const std::string& path, std::size_t bytes) {
  // Each call is seeded afresh, and the last block is written only up to bytes: 100000 bytes gives
  // one full block of 65536 bytes, then 34464.
  std::mt19937_64 random(std::random_device{}());
  std::vector<std::uint64_t> block(8192);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t written = 0; written < bytes;) {
    for (auto& word : block) word = random();
    const std::size_t n = std::min(bytes - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

void AddRandomCommit(const std::string& repoPath, std::size_t bytes) {
  // Written into the repository directly: a clone and a push would compress the data in vain,
  // several times over.
  const auto git = [&](std::vector<std::string> args, const std::string& input = "") {
    const std::string command = args[0];
    args.insert(args.begin(), {"git", "-C", repoPath, "-c", "core.compression=0", "-c",
                               "user.name=Tester", "-c", "user.email=tester@example.com"});
    auto result = RunCommand(args, {.input = input});
    if (result.exitCode != 0) throw std::runtime_error("git " + command + " failed: " + result.err);
    while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result.out;
  };
  // The temporary file sits beside the repository, not inside it, and is removed once hash-object
  // -w has stored the blob.
  const std::string file = repoPath + ".random";
  WriteRandomFile(file, bytes);
  const std::string blob = git({"hash-object", "-w", file});
  std::filesystem::remove(file);
  // mktree reads ls-tree's format, so main's top-level entries plus one random.bin line form the
  // new tree; the leading "\n" separates that line from the stripped listing.
  const std::string tree =
      git({"mktree"}, git({"ls-tree", "main"}) + "\n100644 blob " + blob + "\trandom.bin\n");
  // commit-tree with -p main makes the new commit a child of main's tip, and update-ref then moves
  // main to it without touching any work tree.
  git({"update-ref", "refs/heads/main",
       git({"commit-tree", tree, "-p", "main", "-m", "random data"})});
}

CommandResult CommitAll(const std::string& dir, const std::string& message) {
  const auto added = RunCommand({"git", "-C", dir, "add", "-A"});
  // A failed add is returned as it is, so the caller sees which of the two steps failed.
  if (added.exitCode != 0) return added;
  return RunCommand({"git", "-C", dir, "-c", "user.name=Tester", "-c",
                     "user.email=tester@example.com", "commit", "-q", "-m", message});
}

std::string RevParse(const std::string& gitDir, const std::string& rev) {
  auto result = RunCommand({"git", "-C", gitDir, "rev-parse", "--verify", rev});
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  // Failure comes back as text rather than as an exception, so a comparison with a real object
  // name fails and shows git's message.
  return result.exitCode == 0 ? result.out : "error: " + result.err;
}

}  // namespace taskoro::testing
