// Clients other than OpenSSH + git, and what they need of the daemon: git's protocol version 2
// (asked for with an "env" request), libgit2 with libssh2 (pygit2) and asyncssh, which wait for
// the reply to their "exec" request, and an RSA host key that older clients know only as
// "ssh-rsa".

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/client_scripts.hpp"

namespace taskoro::testing {
namespace {

constexpr const char* kRepoPath = "/PROJ/repo.git";
// A path with no repository behind it, which the refusal checks use.
constexpr const char* kMissingPath = "/PROJ/missing.git";
// What git's packet trace shows once the server answered in protocol version 2.
constexpr const char* kSpokeV2 = "< version 2";
// Clients get kClientSeconds plus 10 s of slack before RunCommand gives up on them.
const CommandOptions kClientRun{.timeout = std::chrono::seconds(kClientSeconds + 10)};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The line of `text` that starts with `start`, without its line end; empty when there is none.
std::string lineStarting(const std::string& text, const std::string& start) {
  const auto at = text.find(start);
  if (at == std::string::npos) return "";
  // find matches anywhere, not only at the start of a line. When no CR or LF follows, npos - at is
  // still large enough for substr to take the rest of the text.
  return text.substr(at, text.find_first_of("\r\n", at) - at);
}

class GitClientsTest : public ClientScriptsTest {
 protected:
  // --debug makes the daemon write the debug lines that RefusedEnvLines counts.
  void SetUp() override { StartWorld(nullptr, false, {"--debug"}); }

  std::string RepoUrl(const char* path = kRepoPath) const { return Url(path); }
  // Read from the bare repository directly, not through the daemon.
  std::string ServerMain() const { return RevParse(world_->RepoPath(), "main"); }
  CommandResult Pygit2(const std::vector<std::string>& args) {
    return ClientScriptsTest::Pygit2(world_->HostKey(), args);
  }
  // git with asyncssh in place of ssh.
  CommandResult GitOverAsyncssh(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto options = kClientRun;
    // GIT_SSH_VARIANT=ssh makes git pass OpenSSH-style arguments to the script, including the
    // request to send GIT_PROTOCOL, and GIT_TRACE_PACKET writes the packet lines to stderr, where
    // kSpokeV2 is looked for.
    options.env = ScriptEnv(world_->HostKey(),
                            {"GIT_SSH_COMMAND=/usr/bin/python3 " + ClientScript("asyncssh_ssh.py"),
                             "GIT_SSH_VARIANT=ssh", "GIT_TRACE_PACKET=1"});
    options.cwd = cwd;
    return RunCommand(argv, options);
  }
  CommandResult TracedGit(const std::string& version, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-c", "protocol.version=" + version};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = GitEnv(world_->Alice());
    env.push_back("GIT_TRACE_PACKET=1");
    // protocol.version given with -c overrides any configured version, so both rounds really
    // differ.
    return RunCommand(argv, {.env = env});
  }
  // The daemon's debug lines about "env" requests it did not take.
  std::size_t RefusedEnvLines() const {
    std::size_t n = 0;
    for (const auto& line : daemon_->LogLines()) {
      // Matching both the prefix and the trailing "[env]" keeps refusals of other request types
      // out of the count.
      const auto msg = line.value("msg", "");
      if (msg.starts_with("not support request type") && msg.ends_with("[env]")) ++n;
    }
    return n;
  }
  // A commit on main pushed from a work tree through `push`.
  void PushNewCommit(const std::string& work, const std::function<CommandResult()>& push) {
    // The file's content is the work tree's path, so each work tree makes a commit of its own.
    WriteFile(work + "/pushed.txt", work + "\n");
    ASSERT_EQ(CommitAll(work, "from " + work).exitCode, 0);
    const auto pushed = push();
    ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
    // After the push, the server's main must be exactly the commit at the work tree's HEAD.
    EXPECT_EQ(ServerMain(), RevParse(work, "HEAD"));
  }
};

TEST_F(GitClientsTest, GitSpeaksTheProtocolVersionItAsksFor) {
  // Only in version 2 does the packet trace contain "< version 2", so its presence is compared
  // with version == "2" in both rounds.
  for (const std::string version : {"2", "0"}) {
    const auto listed = TracedGit(version, {"ls-remote", RepoUrl(), "refs/heads/main"});
    ASSERT_EQ(listed.exitCode, 0) << version << ": " << listed.err;
    // Both protocol versions must list the same reference line.
    EXPECT_EQ(listed.out, ServerMain() + "\trefs/heads/main\n") << version;
    EXPECT_EQ(contains(listed.err, kSpokeV2), version == "2") << version;

    const std::string work = Work("clone-v" + version);
    const auto cloned = TracedGit(version, {"clone", "-q", RepoUrl(), work});
    ASSERT_EQ(cloned.exitCode, 0) << version << ": " << cloned.err;
    EXPECT_EQ(contains(cloned.err, kSpokeV2), version == "2") << version;
    EXPECT_EQ(RevParse(work, "HEAD"), ServerMain()) << version;
  }
}

TEST_F(GitClientsTest, OnlyAWellFormedGitProtocolReachesGit) {
  const struct {
    const char* name;
    std::string setEnv;  // NAME=value
    bool accepted;
  } cases[] = {
      {"Version2", "GIT_PROTOCOL=version=2", true},
      {"SeveralItems", "GIT_PROTOCOL=version=2:object-format=sha1", true},
      {"Semicolon", "GIT_PROTOCOL=version=2;id", false},
      {"Pipe", "GIT_PROTOCOL=version=2|id", false},
      {"EmptyItem", "GIT_PROTOCOL=version=2::", false},
      {"TooLong", "GIT_PROTOCOL=version=2:" + std::string(250, 'x'), false},
      {"OtherName", "GIT_PROTOCOLS=version=2", false},
      {"LowerCaseName", "git_protocol=version=2", false},
  };
  std::size_t refused = 0;
  // refused counts the refused cases so far: each one must add exactly one debug line about a
  // refused env request, and an accepted one must add none.
  for (const auto& c : cases) {
    // No system configuration: it would send more variables.
    const auto r = RunCommand(
        [&] {
          auto argv = SshCommand(port_, World::kSpace, world_->Alice().privatePath);
          // -F and SetEnv go right after "ssh", ahead of the options from SshCommand; SetEnv makes
          // ssh send the variable as an "env" request.
          argv.insert(argv.begin() + 1, {"-F", "/dev/null", "-o", "SetEnv=" + c.setEnv});
          argv.push_back(std::string("git-upload-pack '") + kRepoPath + "'");
          return argv;
        }(),
        {.input = "0000"});
    EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    // Version 2 opens with its capability advertisement, version 0 with the first reference.
    EXPECT_EQ(r.out.starts_with("000eversion 2\n"), c.accepted) << c.name << ": " << r.out;
    EXPECT_EQ(contains(r.out, "refs/heads/main"), !c.accepted) << c.name;
    if (!c.accepted) ++refused;
    EXPECT_EQ(RefusedEnvLines(), refused) << c.name;
  }
}

TEST_F(GitClientsTest, Pygit2ListsClonesPushesAndShowsARefusal) {
  const auto listed = Pygit2({"ls-remote", RepoUrl()});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  // This script prints the reference name, then a blank, then the hash, unlike git's
  // hash-tab-name.
  EXPECT_TRUE(contains(listed.out, "refs/heads/main " + ServerMain())) << listed.out;

  const std::string work = Work("pygit2-clone");
  const auto cloned = Pygit2({"clone", RepoUrl(), work});
  ASSERT_EQ(cloned.exitCode, 0) << cloned.err;
  EXPECT_EQ(RevParse(work, "HEAD"), ServerMain());
  PushNewCommit(work, [&] { return Pygit2({"push", work, "main"}); });

  // Listing and cloning a missing repository are both refused, with exit status 1 and the daemon's
  // not-found message.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ls-remote", RepoUrl(kMissingPath)}, {"clone", RepoUrl(kMissingPath), Work("none")}}) {
    const auto refused = Pygit2(args);
    EXPECT_EQ(refused.exitCode, 1) << args[0] << ": " << refused.err;
    EXPECT_TRUE(contains(refused.err, kNotFound)) << args[0] << ": " << refused.err;
  }
}

TEST_F(GitClientsTest, AsyncsshListsClonesPushesAndShowsARefusal) {
  const auto listed = GitOverAsyncssh({"-c", "protocol.version=2", "ls-remote", RepoUrl()});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_TRUE(contains(listed.out, ServerMain() + "\trefs/heads/main")) << listed.out;
  EXPECT_TRUE(contains(listed.err, kSpokeV2)) << "asyncssh sends GIT_PROTOCOL as an env request";

  const std::string work = Work("asyncssh-clone");
  const auto cloned = GitOverAsyncssh({"clone", "-q", RepoUrl(), work});
  ASSERT_EQ(cloned.exitCode, 0) << cloned.err;
  EXPECT_EQ(RevParse(work, "HEAD"), ServerMain());
  PushNewCommit(work, [&] { return GitOverAsyncssh({"push", "-q", "origin", "main"}, work); });

  const auto refused = GitOverAsyncssh({"ls-remote", RepoUrl(kMissingPath)});
  // git reports the remote refusal with status 128 of its own; no "asyncssh:" in stderr shows that
  // the script passed the server's reply through instead of failing itself.
  EXPECT_EQ(refused.exitCode, 128) << refused.err;
  EXPECT_TRUE(contains(refused.err, kNotFound)) << refused.err;
  EXPECT_FALSE(contains(refused.err, "asyncssh:")) << "the script gave up: " << refused.err;
}

class RsaHostKeyTest : public ClientScriptsTest {
 protected:
  void SetUp() override {
    // The world is built without StartWorld so that the daemon is started with --private-key-path
    // naming a fresh RSA key.
    world_ = std::make_unique<World>();
    hostKey_ = world_->Dir() + "/host_rsa";
    // The key gets an empty passphrase, so the daemon can load it without a prompt.
    ASSERT_EQ(RunCommand({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", hostKey_})
                  .exitCode,
              0);
    StartDaemon({"--private-key-path", hostKey_});
  }
  // A shell request, which the daemon answers with its greeting and exit status 1.
  CommandResult Shell(const std::vector<std::string>& sshOptions) {
    return Ssh(world_->Alice(), World::kSpace, {}, sshOptions);
  }

  std::string hostKey_;
};

TEST_F(RsaHostKeyTest, OffersSha2FirstAndSshRsaForOlderClients) {
  const auto current = Shell({"-vv"});
  EXPECT_EQ(current.exitCode, 1) << current.err;
  // Only the text from the server's KEXINIT proposal on is searched, so the client's own proposal
  // lines printed before it cannot match.
  const auto peer = current.err.find("peer server KEXINIT proposal");
  ASSERT_NE(peer, std::string::npos) << current.err;
  const auto proposal = current.err.substr(peer);
  EXPECT_EQ(lineStarting(proposal, "host key algorithms: "),
            "host key algorithms: rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  // libssh appends its marker for the strict key exchange.
  EXPECT_EQ(lineStarting(proposal, "KEX algorithms: "),
            "KEX algorithms: mlkem768x25519-sha256,sntrup761x25519-sha512,"
            "sntrup761x25519-sha512@openssh.com,curve25519-sha256,curve25519-sha256@libssh.org,"
            "ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,diffie-hellman-group14-sha1,"
            "kex-strict-s-v00@openssh.com");
  // A current client picks the first SHA-2 algorithm the server lists.
  EXPECT_TRUE(contains(current.err, "kex: host key algorithm: rsa-sha2-512")) << current.err;

  // Limiting the client to ssh-rsa checks that a login with SHA-1 signatures still succeeds.
  const auto old = Shell({"-v", "-o", "HostKeyAlgorithms=ssh-rsa"});
  EXPECT_EQ(old.exitCode, 1) << old.err;
  EXPECT_TRUE(contains(old.err, "kex: host key algorithm: ssh-rsa")) << old.err;
  EXPECT_TRUE(contains(old.err, "You've successfully authenticated")) << old.err;

  // Each curve25519 name is offered alone, as a client that knows only that one name would offer
  // it.
  for (const std::string kex : {"curve25519-sha256", "curve25519-sha256@libssh.org"}) {
    const auto r = Shell({"-o", "KexAlgorithms=" + kex});
    EXPECT_EQ(r.exitCode, 1) << kex << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "You've successfully authenticated")) << kex << ": " << r.err;
  }

  // libssh2 1.10 (under libgit2) knows RSA host keys only as "ssh-rsa".
  const auto listed = Pygit2(hostKey_, {"ls-remote", Url(kRepoPath)});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_TRUE(contains(listed.out, "refs/heads/main ")) << listed.out;
}

}  // namespace
}  // namespace taskoro::testing
