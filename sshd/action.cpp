#include "sshd/action.hpp"

#include "sshd/config/config.hpp"

namespace taskoro::sshd {

int action(const config::ParsedOptions& options) {
  config::NewTaskoroGitSSHDConfig(options);
  return 0;
}

}  // namespace taskoro::sshd
