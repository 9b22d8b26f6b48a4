// The process entry: runs the command-line application on the process's arguments and
// environment.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sshd/action.hpp"
#include "sshd/app.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const int status = taskoro::sshd::NewApp(taskoro::sshd::action)
                         .Run(args, taskoro::sshd::environmentFrom(environ), std::cout, std::cerr);
  // Connections still in their handshake run on detached threads that use the crypto library;
  // the exit handlers of a normal exit would tear it down under them. Everything worth keeping
  // is written by now.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}
