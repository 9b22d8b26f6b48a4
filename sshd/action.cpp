#include "sshd/action.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "shared/infrastructure/repository/database/mysql_options.hpp"
#include "shared/util/defer.hpp"
#include "sshd/config/config.hpp"
#include "sshd/config/proxy_protocol.hpp"
#include "sshd/handler/channel/git_protocol.hpp"
#include "sshd/listener/listen.hpp"
#include "sshd/module/module.hpp"
#include "sshd/monitor/monitor.hpp"
#include "sshd/server/server.hpp"
#include "sshd/transport/algorithms.hpp"

namespace taskoro::sshd {
namespace {

constexpr const char* kServerVersion = "SSH-2.0-Taskoro_2.0";

// A login's key look-up answers within the database's read time-out in all, however many
// statements it makes.
std::chrono::nanoseconds keyLookUpTimeout(const model::DatabaseConfig& db) {
  const auto timeouts = repository::database::ParseDbTimeouts(db.Parameter)
                            .value_or(repository::database::DbTimeouts{});
  return std::chrono::seconds(timeouts.readSeconds);
}

std::shared_ptr<server::Server> newServer(const module::TaskoroGitModule& mdl,
                                          const model::DatabaseConfig& db,
                                          std::optional<std::vector<util::Cidr>> balancers,
                                          std::vector<std::string> kexAlgorithms) {
  auto srv = std::make_shared<server::Server>();
  srv->ProxyProtocolFrom = std::move(balancers);
  srv->Logger = mdl.Logger();
  srv->Version = kServerVersion;
  srv->PrivateKeyPath = mdl.ApplicationConfig()->PrivateKeyPath;
  srv->KeyExchanges = std::move(kexAlgorithms);
  // git asks for protocol version 2 with this variable; only values of its own form reach git.
  srv->AcceptEnv = {
      {std::string(handler::channel::GitProtocolEnv), handler::channel::validGitProtocol}};
  srv->ConnMetrics = mdl.Metrics()->Connections();
  srv->PublicKeyHandler = mdl.LoggingPublicKey()(mdl.PublicKeyHandler());
  srv->ChannelRequestMux.Handler("exec", mdl.LoggingChannelRequest()(mdl.ExecRequestHandler()));
  srv->ChannelRequestMux.Handler("shell", mdl.LoggingChannelRequest()(mdl.ShellRequestHandler()));
  const auto& app = *mdl.ApplicationConfig();
  srv->LoginGraceTime = app.LoginGraceTime;
  srv->KeyLookUpTimeout = keyLookUpTimeout(db);
  srv->Engine = mdl.Engine();
  srv->MaxSessions = static_cast<std::size_t>(std::max<std::int64_t>(app.MaxSessions, 0));
  srv->StartupAdmission = server::Admission::New({
      .Start = app.MaxStartups.Start,
      .Rate = app.MaxStartups.Rate,
      .Full = app.MaxStartups.Full,
      .PerSource = app.PerSourceMaxStartups,
  });
  return srv;
}

// How long git has to fail a command cleanly once its helpers are gone, how long between
// SIGTERM and SIGKILL, and how long the cut requests have for their log lines.
constexpr auto failDelay = std::chrono::seconds(2);
constexpr auto killDelay = std::chrono::seconds(5);
constexpr auto cutWait = std::chrono::seconds(5);

// Ends what a stop found still running when its time was up. SIGTERM goes to the hooks and
// helpers of the git commands first: git then fails the command and removes its quarantine
// folder on its way out (which it does not on a signal of its own); then SIGTERM to what is
// left, SIGKILL a few seconds later, then the end of every login and connection. Waits a
// little for the requests' log lines. Returns whether every connection has ended.
bool cutRunning(logger::Logger& logger, server::Server& srv,
                handler::channel::ProcessGroups& groups) {
  if (const auto n = groups.SignalMembers(SIGTERM); n > 0) {
    logger.Infof("Sent SIGTERM to the hooks and helpers of {} git commands cut by the shutdown", n);
  }
  if (!groups.WaitUntilEmpty(server::Clock::now() + failDelay)) {
    logger.Infof("Sent SIGTERM to {} git commands cut by the shutdown", groups.Signal(SIGTERM));
  }
  if (!groups.WaitUntilEmpty(server::Clock::now() + killDelay)) {
    logger.Infof("Sent SIGKILL to {} git commands left after SIGTERM", groups.Signal(SIGKILL));
  }
  srv.CutConnections();
  return srv.WaitForConnections(server::Clock::now() + cutWait);
}

// Connections that outlived their cut still have work on the engine's loops and workers (a
// look-up stuck in the database, a handler's last step), which nothing can end or join: a normal
// exit would tear the libraries down under them. Ends the process at once, the log written.
[[noreturn]] void exitBeneathConnections(logger::Logger& logger, int status) {
  logger.Info("Connections still open after the cut are left to the end of the process");
  logger.Flush();
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}

// Every connection not logged in yet holds a descriptor, so the admission caps only help when the
// process may open that many.
void raiseDescriptorLimit(logger::Logger& logger) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const auto soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (soft != limit.rlim_max && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
  logger.Infof("Descriptor limit: soft {} (was {}), hard {}", limit.rlim_cur, soft, limit.rlim_max);
}

}  // namespace

// The threads of a run, each joined by its owner before this returns:
// - this one waits for a termination signal and then runs the stop (sshd/listener/graceful.hpp);
// - one runs the server's accept loop; listenAndServeSSH joins it once the stop has closed the
//   listener;
// - the monitoring endpoint accepts on one and answers on kMonitorWorkers; Monitor::Stop joins
//   them;
// - the engine's event loops and workers (sshd/transport/engine.hpp), which the module starts and
//   the server stops when it goes; connections, running git commands and waiting ones live on
//   the loops and hold no thread of their own.
// The logger, the database pool, the limiter and the metrics run no thread of their own: the
// limiter's deadlines are timers of the engine.
int action(const config::ParsedOptions& options) {
  // A peer that went away (a client, a git process, a closed log pipe) must fail the write
  // that meets it, not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  auto balancers = config::ProxyProtocolBalancers(options);
  if (!balancers) {
    std::cerr << balancers.error().what() << std::endl;
    return 1;
  }
  if (auto kex = transport::CheckKeyExchanges(options.KexAlgorithms.Names); !kex) {
    std::cerr << "--kex-algorithms: " << kex.error().what() << std::endl;
    return 1;
  }
  const auto cfg = config::NewTaskoroGitSSHDConfig(options);
  auto mdl = module::NewTaskoroGitModule(cfg);
  if (!mdl) {
    std::cerr << mdl.error().what() << std::endl;
    return 2;
  }
  const auto logger = (*mdl)->Logger();
  util::Defer flush([&] { logger->Flush(); });
  const auto db = (*mdl)->DB();
  // Declared after the flush, so it runs first: the pool is closed before the last flush.
  util::Defer closePool([&] { db->Close(); });

  raiseDescriptorLimit(*logger);
  auto srv = newServer(**mdl, *cfg.DB, std::move(*balancers), options.KexAlgorithms.Names);
  // It serves beside SSH and through its shutdown; declared after the server, it is stopped
  // and joined first, before the pool closes and the last flush.
  std::optional<monitor::Monitor> monitor;
  if (!cfg.App->Enterprise) {
    monitor.emplace(logger, cfg.App, (*mdl)->Metrics(), [srv] { return srv->ActiveConnSize(); });
  }
  bool connectionsLeft = false;
  const auto cut = [&connectionsLeft, logger, srv, groups = (*mdl)->RunningProcessGroups()] {
    connectionsLeft = !cutRunning(*logger, *srv, *groups);
  };
  // Returns once the server's shutdown has ended every connection, logged in or not, or cut
  // them. A start without a socket must not look like success; the reason is logged already.
  const int status = listener::listenAndServeSSH(logger, *cfg.App, *cfg.Limit, srv, cut) ? 0 : 1;
  if (connectionsLeft) {
    monitor.reset();
    exitBeneathConnections(*logger, status);
  }
  return status;
}

}  // namespace taskoro::sshd
