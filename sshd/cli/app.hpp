#pragma once
// The command-line application: reads the options from the command line and the environment,
// answers help and version, and hands the parsed options to the action.

#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "sshd/cli/flag_set.hpp"
#include "sshd/config/options.hpp"

namespace taskoro::sshd::cli {

// Runs the service on the parsed options; returns the process's exit status.
using Action = std::function<int(const config::ParsedOptions&)>;

class App {
 public:
  explicit App(Action action) : action_(std::move(action)) {}

  // Parses `args` (the program name first) over `environment` and runs the action. Returns the
  // exit status: the action's, 0 after help or version, 1 when the options are wrong.
  int Run(std::span<const std::string> args, const Environment& environment, std::ostream& out,
          std::ostream& err) const;

 private:
  Action action_;
};

App NewApp(Action action);

// The variables of a process environment block ("NAME=value" entries, null-terminated). The
// first entry of a name wins, as getenv would answer.
Environment environmentFrom(const char* const* envp);

}  // namespace taskoro::sshd::cli
