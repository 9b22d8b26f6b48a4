#pragma once
// The real OpenSSH client and ssh-keygen, run from tests in a temporary directory.

#include <sys/types.h>

#include <string>
#include <vector>

namespace taskoro::sshd::transport::testing {

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// Runs a shell command; returns its exit status (-1 when it did not exit normally).
int Shell(const std::string& command);

// Makes an unencrypted key pair at `path` and `path`.pub; returns the public key's wire
// encoding. `extra` goes to ssh-keygen as is ("-t ed25519", "-t rsa -m PEM", ...).
std::string MakeKey(const std::string& path, const std::string& extra = "-t ed25519");

struct SshResult {
  int status = -1;
  std::string out;
  std::string err;
};

// A command line of the OpenSSH client for a server on 127.0.0.1:port, without remote command.
std::string SshCommand(int port, const std::vector<std::string>& identities,
                       const std::string& options = "");

// Runs `ssh ... remoteCommand`, feeding `inputFile` (or /dev/null) as its standard input.
SshResult RunSsh(const TempDir& dir, const std::string& sshCommand,
                 const std::string& remoteCommand, const std::string& inputFile = "/dev/null");

// A client started in the background; its standard input is a pipe this object holds open.
class BackgroundSsh {
 public:
  BackgroundSsh(const std::string& sshCommand, const std::string& remoteCommand);
  ~BackgroundSsh();
  void Kill();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
};

// Entries of a /proc/self directory: threads ("task") or descriptors ("fd").
std::size_t CountProcEntries(const std::string& dir);
// Whether that count comes back to `n` within a few seconds (idle workers end after a while).
bool ProcEntriesSettleAt(const std::string& dir, std::size_t n);

}  // namespace taskoro::sshd::transport::testing
