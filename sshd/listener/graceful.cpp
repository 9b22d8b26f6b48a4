#include "sshd/listener/graceful.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

namespace taskoro::sshd::listener {
namespace {

// The write end of the current queue, for the signal handler; -1 when there is none.
std::atomic<int> queueWriteFd{-1};

void onSignal(int sig) {
  int saved = errno;
  int fd = queueWriteFd.load();
  unsigned char byte = static_cast<unsigned char>(sig);
  // A full queue drops the signal: only the first one is ever read.
  if (fd >= 0) (void)::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

util::Result<ShutdownSignals> ShutdownSignals::Notify() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(util::Error::Errno("pipe", errno));
  ShutdownSignals signals{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
  queueWriteFd.store(fds[1]);

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0)
      return std::unexpected(util::Error::Errno("sigaction", errno));
  }
  return signals;
}

ShutdownSignals::~ShutdownSignals() {
  if (write_.Valid()) {
    int fd = write_.Get();
    queueWriteFd.compare_exchange_strong(fd, -1);
  }
}

int ShutdownSignals::Wait() {
  for (;;) {
    pollfd p{read_.Get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return 0;
    unsigned char sig = 0;
    if (::read(read_.Get(), &sig, 1) == 1) return sig;
  }
}

util::Result<void> graceful(logger::Logger& logger, server::Server& srv,
                            std::chrono::nanoseconds timeout, const CutRunning& cut) {
  auto signals = ShutdownSignals::Notify();
  // Without a queue the signals keep their default action and end the process.
  if (!signals) {
    logger.Errorf("could not catch termination signals: {}", signals.error().what());
    for (;;) ::pause();
  }
  return graceful(logger, srv, timeout, *signals, cut);
}

util::Result<void> graceful(logger::Logger& logger, server::Server& srv,
                            std::chrono::nanoseconds timeout, ShutdownSignals& signals,
                            const CutRunning& cut) {
  signals.Wait();
  logger.Info("Received a signal of graceful shutdown");
  // Logged here, before the shutdown begins: its hooks run as worker jobs, in no order with
  // this thread.
  logger.Infof("Start graceful shutdown. Processing requests: {}", srv.CountActiveConn());
  if (auto shut = srv.Shutdown(server::Deadline::In(timeout)); !shut) {
    logger.Infof("Failed to graceful shutdown: {}", shut.error().what());
    if (cut) cut();
  }
  logger.Info("Completed graceful shutdown");
  return {};
}

}  // namespace taskoro::sshd::listener
