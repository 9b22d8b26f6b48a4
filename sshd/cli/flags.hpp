#pragma once
// The daemon's command-line options: one table drives parsing, environment look-up, defaults
// and the help screen.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sshd/config/options.hpp"

namespace taskoro::sshd::cli {

template <class T>
using OptionField = T config::ParsedOptions::*;

// The field that takes an option's value; its type is the option's kind.
using FlagField =
    std::variant<OptionField<bool>, OptionField<std::int64_t>, OptionField<std::string>,
                 OptionField<std::chrono::nanoseconds>, OptionField<std::vector<std::string>>,
                 OptionField<config::StartupLimits>, OptionField<std::vector<util::Cidr>>,
                 OptionField<config::AlgorithmList>>;

// One option. Its default is the field's value in a default-constructed ParsedOptions.
struct Flag {
  std::string_view Name;
  std::string_view EnvVar;
  std::string_view Usage;
  FlagField Field;
};

// The options in the order of the help screen.
extern const std::array<Flag, 33> flags;

// Everything a command line says.
struct CommandLine {
  config::ParsedOptions Options;
  bool Help = false;
  bool Version = false;
  std::vector<std::string> Args;  // the arguments after the options
};

// The parser's own boolean options, with a one-letter alias and no variable.
struct BuiltinFlag {
  std::string_view Name;
  std::string_view Short;
  std::string_view Usage;
  bool CommandLine::*Field;
};

extern const std::array<BuiltinFlag, 2> builtinFlags;

}  // namespace taskoro::sshd::cli
