#pragma once
// A real HAProxy (the Debian package) in front of daemons, for end-to-end tests on loopback
// ports.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/e2e/process.hpp"

namespace taskoro::testing {

class HAProxy {
 public:
  // Runs haproxy in the foreground with `sections` (frontends, backends) after a global and a
  // defaults section in TCP mode, its files in `dir`. Its frontends bind listening sockets
  // handed down to it (`bind fd@N` for each of `listeningFds`), which take connections at once;
  // a configuration that haproxy's check refuses throws.
  HAProxy(const std::string& dir, const std::string& sections,
          const std::vector<int>& listeningFds);

  ChildProcess& Process() { return *process_; }
  std::string Stderr() const;

 private:
  std::string stderrPath_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace taskoro::testing
