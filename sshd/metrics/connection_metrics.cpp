/*
 * Registers counters and gauges for SSH connections and hands out Open objects that track each
 * connection's state. An Open adds one to the logging-in gauge when made, moves that one to
 * logged-in on LoggedIn, and removes it from whichever gauge holds it when destroyed.
 */
#include "sshd/metrics/connection_metrics.hpp"

namespace taskoro::sshd::metrics {
namespace {

prometheus::Family<prometheus::Gauge>& openFamily(prometheus::Registry& registry) {
  return prometheus::BuildGauge()
      .Name("taskoro_sshd_connections_open")
      .Help("SSH connections open now, by state")
      .Register(registry);
}

}  // namespace

// registry_ is declared first, so it is set before the other initializers call Families on it.
ConnectionMetrics::ConnectionMetrics(RegistryPtr registry)
    : registry_(std::move(registry)),
      accepted_(prometheus::BuildCounter()
                    .Name("taskoro_sshd_connections_accepted_total")
                    .Help("TCP connections accepted on the SSH port")
                    .Register(registry_->Families())
                    .Add({})),
      loggingIn_(openFamily(registry_->Families()).Add({{"state", "logging_in"}})),
      loggedIn_(openFamily(registry_->Families()).Add({{"state", "logged_in"}})) {
  auto& dropped = prometheus::BuildCounter()
                      .Name("taskoro_sshd_connections_dropped_total")
                      .Help("SSH connections the daemon closed before login, by reason")
                      .Register(registry_->Families());
  // Each slot is indexed by the value of DropReason and all three are filled, so Dropped never
  // meets a null entry.
  dropped_[static_cast<std::size_t>(DropReason::Caps)] = &dropped.Add({{"reason", "caps"}});
  dropped_[static_cast<std::size_t>(DropReason::LoginTimeLimit)] =
      &dropped.Add({{"reason", "login_time_limit"}});
  dropped_[static_cast<std::size_t>(DropReason::HandshakeError)] =
      &dropped.Add({{"reason", "handshake_error"}});
}

ConnectionMetrics::Open::Open(ConnectionMetrics& owner) : owner_(owner), state_(&owner.loggingIn_) {
  state_->Increment();
}

ConnectionMetrics::Open::~Open() { state_->Decrement(); }

void ConnectionMetrics::Open::LoggedIn() {
  // A second LoggedIn changes nothing, so the logged-in gauge counts each connection once.
  if (state_ == &owner_.loggedIn_) return;
  state_->Decrement();
  state_ = &owner_.loggedIn_;
  state_->Increment();
}

}  // namespace taskoro::sshd::metrics
