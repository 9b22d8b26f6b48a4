#include "sshd/handler/channel/process_groups.hpp"

#include <signal.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace taskoro::sshd::handler::channel {
namespace {

// The process group of `pid` from /proc/PID/stat ("pid (comm) state ppid pgrp ..."); 0 when
// the process is gone.
pid_t groupOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto afterName = stat.rfind(')');
  if (afterName == std::string::npos) return 0;
  std::istringstream fields(stat.substr(afterName + 1));
  std::string state;
  pid_t parent = 0;
  pid_t group = 0;
  fields >> state >> parent >> group;
  return group;
}

}  // namespace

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

std::size_t ProcessGroups::SignalMembers(int sig) {
  std::lock_guard lock(mu_);
  if (leaders_.empty()) return 0;
  // A member is no child of ours: it is found by its group, a moment before it is signalled.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    if (const pid_t group = groupOf(pid); group != pid && leaders_.contains(group)) {
      ::kill(pid, sig);
    }
  }
  return leaders_.size();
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
