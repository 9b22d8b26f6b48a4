/*
 * Converts option text into ParsedOptions fields, one Flag row at a time. std::visit on the row's
 * member pointer yields the field's type T, and T picks the converter, the error wording and
 * whether the value appends or replaces. applyEnvironment fills a ParsedOptions; parseArgs then
 * reads the arguments into a CommandLine whose Options already hold the defaults and the
 * environment's values, so an argument overrides its variable. A variable sets a whole list from
 * its comma pieces, while each argument appends one element; -help and -version set CommandLine
 * fields instead of options.
 */
#include "sshd/cli/flag_set.hpp"

#include <fmt/format.h>

#include <optional>
#include <type_traits>

#include "shared/util/duration.hpp"
#include "sshd/cli/flag_value.hpp"

namespace taskoro::sshd::cli {
namespace {

using List = std::vector<std::string>;
using Networks = std::vector<util::Cidr>;

// Declared only, never defined. Each kind that reaches it needs a specialization below, or the
// call fails to link; lists and networks are handled before the call and need none.
template <class T>
util::Result<T> parseValue(std::string_view text);
template <>
util::Result<bool> parseValue<bool>(std::string_view text) {
  return parseBool(text);
}
template <>
util::Result<std::int64_t> parseValue<std::int64_t>(std::string_view text) {
  return parseInt(text);
}
template <>
util::Result<std::chrono::nanoseconds> parseValue<std::chrono::nanoseconds>(std::string_view text) {
  return util::ParseDuration(text);
}
template <>
util::Result<config::StartupLimits> parseValue<config::StartupLimits>(std::string_view text) {
  return parseStartupLimits(text);
}
template <>
util::Result<config::AlgorithmList> parseValue<config::AlgorithmList>(std::string_view text) {
  return parseAlgorithmList(text);
}
template <>
util::Result<std::string> parseValue<std::string>(std::string_view text) {
  // Taking the text as it stands cannot fail, so kindName has no entry for strings.
  return std::string(text);
}

// How a variable's conversion error names the option's kind.
template <class T>
constexpr std::string_view kindName = "";
template <>
constexpr std::string_view kindName<bool> = "bool value";
template <>
constexpr std::string_view kindName<std::int64_t> = "int value";
template <>
constexpr std::string_view kindName<std::chrono::nanoseconds> = "duration";
template <>
constexpr std::string_view kindName<config::StartupLimits> = "start:rate:full";
template <>
constexpr std::string_view kindName<config::AlgorithmList> = "algorithm list";

util::Result<void> setFromVariable(const Flag& flag, const std::string& value,
                                   config::ParsedOptions& options) {
  return std::visit(
      [&]<class T>(OptionField<T> field) -> util::Result<void> {
        // A list variable replaces the whole list: TASKORO_GIT_BETA_SPACES="a, b" gives ["a",
        // "b"], whatever the default held.
        if constexpr (std::is_same_v<T, List>) {
          options.*field = splitList(value);
        } else if constexpr (std::is_same_v<T, Networks>) {
          auto parsed = parseNetworks(value);
          if (!parsed) {
            return util::Fail(fmt::format("could not parse {} as networks for flag {}: {}", value,
                                          flag.Name, parsed.error().what()));
          }
          options.*field = std::move(*parsed);
        } else if (std::is_same_v<T, bool> && value.empty()) {
          options.*field = T{};  // an empty boolean variable means false
        } else {
          auto parsed = parseValue<T>(value);
          if (!parsed) {
            return util::Fail(fmt::format("could not parse {} as {} for flag {}: {}", value,
                                          kindName<T>, flag.Name, parsed.error().what()));
          }
          options.*field = std::move(*parsed);
        }
        return {};
      },
      flag.Field);
}

bool isBool(const Flag& flag) { return std::holds_alternative<OptionField<bool>>(flag.Field); }

std::unexpected<util::Error> argumentError(bool boolean, std::string_view name,
                                           std::string_view value, const util::Error& cause) {
  if (boolean) {
    return util::Fail(
        fmt::format("invalid boolean value {:?} for -{}: {}", value, name, cause.what()));
  }
  return util::Fail(fmt::format("invalid value {:?} for flag -{}: {}", value, name, cause.what()));
}

util::Result<void> setFromArgument(const Flag& flag, std::string_view value,
                                   config::ParsedOptions& options) {
  return std::visit(
      [&]<class T>(OptionField<T> field) -> util::Result<void> {
        if constexpr (std::is_same_v<T, List>) {
          (options.*field).emplace_back(value);
        } else if constexpr (std::is_same_v<T, Networks>) {
          auto parsed = util::Cidr::Parse(value);
          if (!parsed) return argumentError(false, flag.Name, value, parsed.error());
          (options.*field).push_back(*parsed);
        } else {
          auto parsed = parseValue<T>(value);
          if (!parsed) {
            return argumentError(std::is_same_v<T, bool>, flag.Name, value, parsed.error());
          }
          options.*field = std::move(*parsed);
        }
        return {};
      },
      flag.Field);
}

const Flag* findFlag(std::string_view name) {
  for (const auto& flag : flags) {
    if (flag.Name == name) return &flag;
  }
  return nullptr;
}

// Both the long and the one-letter name match, so -h, --h, -help and --help all find the help row.
const BuiltinFlag* findBuiltinFlag(std::string_view name) {
  for (const auto& flag : builtinFlags) {
    if (flag.Name == name || flag.Short == name) return &flag;
  }
  return nullptr;
}

}  // namespace

// Walks the table in order and stops at the first bad value; fields set before that failure keep
// their new values. The map's transparent comparator lets find take the string_view name without
// copying it.
util::Result<void> applyEnvironment(const Environment& environment,
                                    config::ParsedOptions& options) {
  for (const auto& flag : flags) {
    const auto it = environment.find(flag.EnvVar);
    if (it == environment.end()) continue;
    if (auto set = setFromVariable(flag, it->second, options); !set) return set;
  }
  return {};
}

util::Result<void> parseArgs(std::span<const std::string> args, CommandLine& line) {
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" or any argument without a leading dash ends the options, and it and everything
    // after it become Args.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++next;
      break;
    }
    // One or two dashes are stripped. "---x" leaves "-x", and "-=v" leaves "=v"; both are rejected
    // below.
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return util::Fail(fmt::format("bad flag syntax: {}", arg));
    }
    ++next;
    std::optional<std::string_view> value;
    // The split is at the first "=": "-db-pass=a=b" sets db-pass to "a=b", and "-debug=" gives an
    // empty value, which parseBool rejects.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (const BuiltinFlag* builtin = findBuiltinFlag(name)) {
      auto on = parseBool(value.value_or("true"));
      // Only a value written after "=" can fail here, because the fallback "true" parses, so
      // dereferencing value is sound.
      if (!on) return argumentError(true, name, *value, on.error());
      line.*(builtin->Field) = *on;
      continue;
    }
    const Flag* flag = findFlag(name);
    if (flag == nullptr) return util::Fail(fmt::format("flag provided but not defined: -{}", name));
    // A boolean never takes the next argument: "-debug false" leaves "false" as an argument.
    if (isBool(*flag)) value = value.value_or("true");
    if (!value) {
      if (next == args.size()) return util::Fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken even when it starts with a dash: "-db-pass -x" sets the
      // password to "-x".
      value = args[next++];
    }
    if (auto set = setFromArgument(*flag, *value, line.Options); !set) return set;
  }
  // `next` is past the "--" when one ended the options, so "--" itself is not kept.
  line.Args.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return {};
}

}  // namespace taskoro::sshd::cli
