// The process entry: runs the command-line application on the process's arguments and
// environment.

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "sshd/action.hpp"
#include "sshd/cli/app.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // The run has joined every thread it started by the time it returns, so the exit's teardown
  // of the libraries runs alone.
  return taskoro::sshd::cli::NewApp(taskoro::sshd::action)
      .Run(args, taskoro::sshd::cli::environmentFrom(environ), std::cout, std::cerr);
}
