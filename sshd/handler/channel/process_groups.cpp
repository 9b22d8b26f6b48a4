#include "sshd/handler/channel/process_groups.hpp"

#include <signal.h>

namespace taskoro::sshd::handler::channel {

ProcessGroups::Membership::~Membership() {
  std::lock_guard lock(groups_->mu_);
  groups_->leaders_.erase(leader_);
  if (groups_->leaders_.empty()) groups_->emptied_.notify_all();
}

std::unique_ptr<ProcessGroups::Membership> ProcessGroups::Add(pid_t leader) {
  std::lock_guard lock(mu_);
  leaders_.insert(leader);
  return std::make_unique<Membership>(this, leader);
}

std::size_t ProcessGroups::Signal(int sig) {
  std::lock_guard lock(mu_);
  for (const pid_t leader : leaders_) ::kill(-leader, sig);
  return leaders_.size();
}

bool ProcessGroups::WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return emptied_.wait_until(lock, deadline, [this] { return leaders_.empty(); });
}

}  // namespace taskoro::sshd::handler::channel
