/*
 * Run applies the environment to the options first, then parses the arguments after the program
 * name into the same CommandLine. After that it shows help, shows the version, or hands the
 * options to the action, in that order of priority. Environment and usage errors return 1; help
 * and version return 0.
 */
#include "sshd/cli/app.hpp"

#include <fmt/ostream.h>

#include <filesystem>

#include "sshd/cli/help.hpp"
#include "sshd/version/version.hpp"

namespace taskoro::sshd::cli {
namespace {

constexpr int exitUsage = 1;

bool asksForHelp(const std::vector<std::string>& positional) {
  if (positional.empty()) return false;
  // A first positional word equal to the first built-in flag's name or short name also counts as a
  // request for help.
  const BuiltinFlag& help = builtinFlags.front();
  return positional.front() == help.Name || positional.front() == help.Short;
}

}  // namespace

int App::Run(std::span<const std::string> args, const Environment& environment, std::ostream& out,
             std::ostream& err) const {
  // The help text names the program by the base name of argv[0], or by the built-in name when
  // there are no arguments.
  const std::string helpName = args.empty()
                                   ? std::string(version::name)
                                   : std::filesystem::path(args.front()).filename().string();
  CommandLine line;
  if (auto set = applyEnvironment(environment, line.Options); !set) {
    fmt::print(err, "{}\n", set.error().what());
    return exitUsage;
  }
  if (auto parsed = parseArgs(args.empty() ? args : args.subspan(1), line); !parsed) {
    // Usage errors go to out together with the help text, while environment errors go to err
    // alone.
    fmt::print(out, "Incorrect Usage. {}\n\n", parsed.error().what());
    showAppHelp(out, helpName);
    return exitUsage;
  }
  if (line.Help || asksForHelp(line.Args)) {
    showAppHelp(out, helpName);
    return 0;
  }
  if (line.Version) {
    showVersion(out);
    return 0;
  }
  return action_(line.Options);
}

App NewApp(Action action) { return App(std::move(action)); }

Environment environmentFrom(const char* const* envp) {
  Environment environment;
  // A null envp gives an empty environment. Each entry is split at its first '=', so values may
  // contain '=', and entries without '=' are skipped.
  for (; envp != nullptr && *envp != nullptr; ++envp) {
    const std::string_view entry(*envp);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    environment.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return environment;
}

}  // namespace taskoro::sshd::cli
