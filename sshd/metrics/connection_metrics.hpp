#pragma once
// Counts of SSH connections: accepted, dropped by reason, open by state.

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <array>
#include <memory>

#include "sshd/metrics/registry.hpp"

namespace taskoro::sshd::metrics {

// Why the daemon closed a connection before it was logged in.
enum class DropReason {
  Caps,            // over the admission caps
  LoginTimeLimit,  // not logged in within the login time limit
  HandshakeError,  // the handshake failed on our side or on bad input
};

class ConnectionMetrics {
 public:
  // Counts into `registry`; a default one is read by nobody (tests, defaults).
  explicit ConnectionMetrics(RegistryPtr registry = std::make_shared<Registry>());

  // A connection that is open: logging in until LoggedIn, and no longer open once destroyed.
  class Open {
   public:
    explicit Open(ConnectionMetrics& owner);
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open();
    void LoggedIn();

   private:
    ConnectionMetrics& owner_;
    prometheus::Gauge* state_;
  };

  void Accepted() { accepted_.Increment(); }
  void Dropped(DropReason reason) { dropped_[static_cast<std::size_t>(reason)]->Increment(); }

 private:
  RegistryPtr registry_;
  prometheus::Counter& accepted_;
  std::array<prometheus::Counter*, 3> dropped_;
  prometheus::Gauge& loggingIn_;
  prometheus::Gauge& loggedIn_;
};

}  // namespace taskoro::sshd::metrics
