/*
 * Renders the version line and the help screen from the same tables the parser uses. optionLines
 * builds a name column and a description for each row, taking the default from a
 * default-constructed ParsedOptions and rendering it with the defaultText overload that matches
 * the field's type. showAppHelp then pads the name column to its widest entry.
 */
#include "sshd/cli/help.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "shared/util/duration.hpp"
#include "sshd/cli/flag_value.hpp"
#include "sshd/cli/flags.hpp"
#include "sshd/version/version.hpp"

namespace taskoro::sshd::cli {
namespace {

std::string defaultText(bool value) { return value ? "true" : "false"; }
std::string defaultText(std::int64_t value) { return std::to_string(value); }
// fmt's debug format quotes and escapes the string, so the default "mysql" prints with its quotes.
std::string defaultText(const std::string& value) { return fmt::format("{:?}", value); }
std::string defaultText(std::chrono::nanoseconds value) { return util::FormatDuration(value); }
std::string defaultText(const config::StartupLimits& value) { return formatStartupLimits(value); }
std::string defaultText(const config::AlgorithmList& value) { return formatAlgorithmList(value); }
// Lists show as "[a, b]". Networks reuse this form after each is turned into its String() text.
std::string defaultText(const std::vector<std::string>& value) {
  return fmt::format("[{}]", fmt::join(value, ", "));
}
std::string defaultText(const std::vector<util::Cidr>& value) {
  std::vector<std::string> texts;
  for (const auto& network : value) texts.push_back(network.String());
  return defaultText(texts);
}

struct HelpLine {
  std::string names;
  std::string description;
};

std::vector<HelpLine> optionLines() {
  const config::ParsedOptions defaults;
  std::vector<HelpLine> lines;
  for (const auto& flag : flags) {
    std::visit(
        [&]<class T>(OptionField<T> field) {
          // A bool option takes no separate value on the command line, so "--debug" appears
          // without " value" while "--db-port value" has it.
          const bool takesValue = !std::is_same_v<T, bool>;
          lines.push_back({
              fmt::format("--{}{}", flag.Name, takesValue ? " value" : ""),
              fmt::format("{} (default: {}) [${}]", flag.Usage, defaultText(defaults.*field),
                          flag.EnvVar),
          });
        },
        flag.Field);
  }
  for (const auto& flag : builtinFlags) {
    lines.push_back({fmt::format("--{}, -{}", flag.Name, flag.Short), std::string(flag.Usage)});
  }
  return lines;
}

}  // namespace

std::string versionText() { return fmt::format("{} {}", version::VERSION, version::GITCOMMIT); }

void showVersion(std::ostream& out) {
  fmt::print(out, "{} version {}\n", version::name, versionText());
}

void showAppHelp(std::ostream& out, std::string_view helpName) {
  // The COMMANDS section names this row, so builtinFlags must keep help first.
  const BuiltinFlag& help = builtinFlags.front();
  fmt::print(out,
             "NAME:\n   {}\n\n"
             "USAGE:\n   {} [global options] command [command options] [arguments...]\n\n"
             "VERSION:\n   {}\n\n"
             "COMMANDS:\n   {}, {}  {}\n\n"
             "GLOBAL OPTIONS:\n",
             version::name, helpName, versionText(), help.Name, help.Short, help.Usage);
  const auto lines = optionLines();
  // With the current table the widest entry is "--conn-limiter-config-path value", at 32
  // characters, so every name is padded to 32 and followed by two spaces.
  std::size_t width = 0;
  for (const auto& line : lines) width = std::max(width, line.names.size());
  for (const auto& line : lines) {
    fmt::print(out, "   {:<{}}  {}\n", line.names, width, line.description);
  }
}

}  // namespace taskoro::sshd::cli
