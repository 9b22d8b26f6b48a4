#include "sshd/action.hpp"

#include <csignal>
#include <iostream>
#include <thread>

#include "sshd/config/config.hpp"
#include "sshd/config/proxy_protocol.hpp"
#include "sshd/listen.hpp"
#include "sshd/module/module.hpp"
#include "sshd/monitor.hpp"
#include "sshd/server/server.hpp"
#include "sshd/support/defer.hpp"

namespace taskoro::sshd {
namespace {

constexpr const char* kServerVersion = "SSH-2.0-Taskoro_2.0";

const std::vector<std::string> supportedKexAlgos{
    "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",          "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp521",           "diffie-hellman-group14-sha1",
};

std::shared_ptr<server::Server> newServer(const module::TaskoroGitModule& mdl,
                                          std::optional<std::vector<util::IPNet>> balancers) {
  auto srv = std::make_shared<server::Server>();
  srv->ProxyProtocolFrom = std::move(balancers);
  srv->Logger = mdl.Logger();
  srv->Version = kServerVersion;
  srv->PrivateKeyPath = mdl.ApplicationConfig()->PrivateKeyPath;
  srv->KeyExchanges = supportedKexAlgos;
  srv->PublicKeyHandler = mdl.LoggingPublicKey()(mdl.PublicKeyHandler());
  srv->ChannelRequestMux.Handler("exec", mdl.LoggingChannelRequest()(mdl.ExecRequestHandler()));
  srv->ChannelRequestMux.Handler("shell", mdl.LoggingChannelRequest()(mdl.ShellRequestHandler()));
  return srv;
}

// The monitoring endpoint runs beside the SSH service for the rest of the process's life.
void startMonitor(const module::TaskoroGitModule& mdl, const std::shared_ptr<server::Server>& srv) {
  std::thread([logger = mdl.Logger(), app = mdl.ApplicationConfig(), srv] {
    auto served = listenAndServeMonitor(*logger, *app, [srv] { return srv->ActiveConnSize(); });
    if (!served) logger->Errorf("Failed to serve monitoring server - {}", served.error().what());
  }).detach();
}

}  // namespace

int action(const config::ParsedOptions& options) {
  // A peer that went away (a client, a git process, a closed log pipe) must fail the write
  // that meets it, not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  auto balancers = config::ProxyProtocolBalancers(options);
  if (!balancers) {
    std::cerr << balancers.error().what() << std::endl;
    return 1;
  }
  const auto cfg = config::NewTaskoroGitSSHDConfig(options);
  auto mdl = module::NewTaskoroGitModule(cfg);
  if (!mdl) {
    std::cerr << mdl.error().what() << std::endl;
    return 2;
  }
  const auto logger = (*mdl)->Logger();
  support::Defer flush([&] { logger->Flush(); });
  const auto db = (*mdl)->DB();
  // Declared after the flush, so it runs first: the pool is closed before the last flush.
  support::Defer closePool([&] { db->Close(); });

  auto srv = newServer(**mdl, std::move(*balancers));
  if (!cfg.App->Enterprise) startMonitor(**mdl, srv);
  // A start without a socket must not look like success; the reason is logged already.
  return listenAndServeSSH(logger, *cfg.App, *cfg.Limit, srv) ? 0 : 1;
}

}  // namespace taskoro::sshd
