#include "tests/sshd/transport/ssh_client.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sshd/transport/wire.hpp"

namespace taskoro::sshd::transport::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/transport-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() { Shell("rm -rf '" + path_ + "'"); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

int Shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string MakeKey(const std::string& path, const std::string& extra) {
  if (Shell("ssh-keygen -q -N '' " + extra + " -f '" + path + "' </dev/null >/dev/null") != 0) {
    throw std::runtime_error("ssh-keygen failed for " + path);
  }
  std::istringstream pub(ReadFile(path + ".pub"));
  std::string type, b64;
  pub >> type >> b64;
  return wire::Base64Decode(b64).value_or("");
}

std::string SshCommand(int port, const std::vector<std::string>& identities,
                       const std::string& options) {
  // ssh keeps the first value of an option: the caller's options go first.
  std::string cmd = "ssh -F /dev/null " + options + " -p " + std::to_string(port) +
                    " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                    " -o IdentitiesOnly=yes -o BatchMode=yes -o LogLevel=ERROR";
  for (const auto& id : identities) cmd += " -i '" + id + "'";
  return cmd + " tester@127.0.0.1";
}

SshResult RunSsh(const TempDir& dir, const std::string& sshCommand,
                 const std::string& remoteCommand, const std::string& inputFile) {
  const auto out = dir.File("ssh.out");
  const auto err = dir.File("ssh.err");
  SshResult r;
  r.status = Shell(sshCommand + " '" + remoteCommand + "' <'" + inputFile + "' >'" + out + "' 2>'" +
                   err + "'");
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

BackgroundSsh::BackgroundSsh(const std::string& sshCommand, const std::string& remoteCommand) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string line = "exec " + sshCommand + " '" + remoteCommand + "' >/dev/null 2>&1";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[0], 0);
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  stdinFd_ = fds[1];
}

BackgroundSsh::~BackgroundSsh() {
  Kill();
  if (stdinFd_ >= 0) ::close(stdinFd_);
}

void BackgroundSsh::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::size_t CountProcEntries(const std::string& dir) {
  std::size_t n = 0;
  DIR* d = ::opendir(("/proc/self/" + dir).c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - (dir == "fd" ? 1 : 0);  // the directory stream's own descriptor
}

bool ProcEntriesSettleAt(const std::string& dir, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (CountProcEntries(dir) != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace taskoro::sshd::transport::testing
