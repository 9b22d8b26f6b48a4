#pragma once
// The help screen and the version line.

#include <ostream>
#include <string>
#include <string_view>

namespace taskoro::sshd::cli {

// "%s %s" of the version and the source revision.
std::string versionText();

// The application's name, the word version and the version text, on one line.
void showVersion(std::ostream& out);

// Every option with its usage text, its default and its variable. `helpName` is the name the
// program was started by.
void showAppHelp(std::ostream& out, std::string_view helpName);

}  // namespace taskoro::sshd::cli
