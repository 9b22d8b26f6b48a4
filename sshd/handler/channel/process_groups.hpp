#pragma once
// The process groups of the git commands running now, so that a stop whose time is up can
// signal them. git removes its quarantine folder (objects/tmp_objdir-incoming-*) only on its
// normal way out, not on a signal: a stop therefore ends the group's other processes (hooks,
// index-pack) first, which makes git fail the command and clean up, and the leaders later.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace taskoro::sshd::handler::channel {

class ProcessGroups {
 public:
  // A group's place in the set while its leader has not been reaped; the place must end
  // before the reaping, so that no signal reaches a process id that was handed out again.
  class Membership {
   public:
    Membership(ProcessGroups* groups, pid_t leader) : groups_(groups), leader_(leader) {}
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;
    ~Membership();

   private:
    ProcessGroups* groups_;
    pid_t leader_;
  };

  // Adds the group that `leader` leads until the returned membership ends.
  [[nodiscard]] std::unique_ptr<Membership> Add(pid_t leader);
  // Sends `sig` to every group; returns how many there were.
  std::size_t Signal(int sig);
  // Sends `sig` to every process of every group but the group's leader; returns how many
  // groups there were.
  std::size_t SignalMembers(int sig);
  // Waits until no group is left or `deadline` has passed; returns whether none is left.
  bool WaitUntilEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable emptied_;
  std::unordered_set<pid_t> leaders_;
};

}  // namespace taskoro::sshd::handler::channel
