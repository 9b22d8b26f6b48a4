/*
 * Drives the OpenSSH client and ssh-keygen through sh for tests. Command lines are built as
 * strings with arguments in single quotes and run through std::system, and their output comes back
 * through files in a TempDir. SshCommand and SshLine share the fixed options from
 * SshClientOptions. BackgroundSsh forks a shell that execs the client with a pipe as its input.
 * Wait, Kill and the destructor reap that child at most once, after which ended clears the pid so
 * that later calls return at once.
 */
#include "tests/support/ssh_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "tests/support/files.hpp"
#include "tests/support/wait.hpp"

namespace taskoro::testing {
namespace {

// Runs `command` with sh; its exit status, -1 when it did not exit normally.
int shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  // std::system returns a wait status: a client exiting with 3 gives 3, and one killed by a signal
  // gives -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

void MakeKey(const std::string& path, const std::string& keygenOptions,
             const std::string& passphrase) {
  if (shell("ssh-keygen -q -C test -N " + quoted(passphrase) + " " + keygenOptions + " -f " +
            quoted(path) + " </dev/null >/dev/null 2>&1") != 0) {
    throw std::runtime_error("ssh-keygen " + keygenOptions + " failed for " + path);
  }
}

std::string PublicKeyBase64(const std::string& path) {
  std::istringstream pub(ReadFile(path + ".pub"));
  std::string type, encoded;
  // A .pub line reads type, base64 and comment, so the second word is kept; an unreadable file
  // gives "".
  pub >> type >> encoded;
  return encoded;
}

const std::vector<std::string>& SshClientOptions() {
  static const std::vector<std::string> options{"-F", "/dev/null",
                                                "-o", "IdentitiesOnly=yes",
                                                "-o", "StrictHostKeyChecking=no",
                                                "-o", "UserKnownHostsFile=/dev/null",
                                                "-o", "BatchMode=yes",
                                                "-o", "LogLevel=ERROR",
                                                "-o", "ConnectTimeout=20"};
  return options;
}

std::vector<std::string> SshCommand(int port, const std::string& user, const std::string& keyPath) {
  std::vector<std::string> argv{"ssh", "-p", std::to_string(port), "-i", keyPath};
  // The shared options go before user@host, because ssh takes the words after the destination as
  // the remote command.
  argv.insert(argv.end(), SshClientOptions().begin(), SshClientOptions().end());
  argv.push_back(user + "@127.0.0.1");
  return argv;
}

std::string SshLine(int port, const std::vector<std::string>& identities,
                    const std::string& options) {
  std::string line = "ssh " + options + " -p " + std::to_string(port);
  for (const auto& option : SshClientOptions()) line += " " + option;
  for (const auto& id : identities) line += " -i " + quoted(id);
  return line + " tester@127.0.0.1";
}

SshResult RunSsh(const TempDir& dir, const std::string& sshCommand,
                 const std::string& remoteCommand, const std::string& inputFile) {
  // Numbered, so that clients run from several threads keep their output apart.
  static std::atomic<int> runs{0};
  // ++runs gives each call its own pair of files, for example ssh3.out and ssh3.out.err.
  const auto out = dir.File("ssh" + std::to_string(++runs) + ".out");
  const auto err = out + ".err";
  SshResult r;
  r.status = shell(sshCommand + " " + quoted(remoteCommand) + " <" + quoted(inputFile) + " >" +
                   quoted(out) + " 2>" + quoted(err));
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

BackgroundSsh::BackgroundSsh(const std::string& sshCommand, const std::string& remoteCommand) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // exec makes the shell become ssh, so the forked pid is the client itself, and Kill and waitpid
  // reach it directly.
  const std::string line = "exec " + sshCommand + " " + quoted(remoteCommand) + " >/dev/null 2>&1";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[0], 0);
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  // The parent keeps only the write end. The client sees the end of its input only when ended
  // closes it.
  stdinFd_ = fds[1];
}

BackgroundSsh::~BackgroundSsh() { Kill(); }

std::optional<int> BackgroundSsh::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto status = WaitForExit(pid_, timeout);
  if (!status) return std::nullopt;
  // The child is already reaped here, so ended only forgets it, and a later Kill returns at once.
  ended();
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

void BackgroundSsh::Kill() {
  // pid_ is -1 after Wait has collected the client or Kill has run, which makes a second Kill, or
  // the destructor, do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);  // SIGKILL cannot be caught: the wait is short
  ended();
}

void BackgroundSsh::ended() {
  pid_ = -1;
  ::close(stdinFd_);
  stdinFd_ = -1;
}

}  // namespace taskoro::testing
