#include "sshd/handler/channel/git_command.hpp"

#include <algorithm>

namespace taskoro::sshd::handler::channel {
namespace {

constexpr std::string_view gitSuffix = ".git";

// Every accepted character is ASCII, so checking bytes rejects any non-ASCII or malformed UTF-8
// text just as checking decoded characters would.
bool isProjectKeyChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isGitRepositoryChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-' || c == '.';
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    const auto at = text.find(sep);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view trimQuotes(std::string_view text) {
  const auto first = text.find_first_not_of('\'');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of('\'') - first + 1);
}

}  // namespace

std::vector<std::string> toGitCmdArgs(std::string_view cmd) {
  const auto at = cmd.find("git");
  if (at == std::string_view::npos) return {std::string(cmd)};
  return split(cmd.substr(at), ' ');
}

std::pair<std::string, std::string> extractGitCmdArgs(const std::vector<std::string>& cmdArgs) {
  if (cmdArgs.size() != 2 || !isAllowedGitCmd(cmdArgs[0])) return {};
  return {cmdArgs[0], std::string(trimQuotes(cmdArgs[1]))};
}

std::pair<std::string, std::string> extractGitCmdPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto parts = split(path, '/');
  if (parts.size() != 2 || !validProjectKey(parts[0]) || !validGitRepositoryName(parts[1])) {
    return {};
  }
  return {parts[0], parts[1].substr(0, parts[1].size() - gitSuffix.size())};
}

bool validProjectKey(std::string_view key) {
  return std::ranges::all_of(key, [](char c) { return isProjectKeyChar(c); });
}

bool validGitRepositoryName(std::string_view name) {
  return name.ends_with(gitSuffix) &&
         std::ranges::all_of(name, [](char c) { return isGitRepositoryChar(c); });
}

bool isAllowedGitCmd(std::string_view cmdName) {
  return cmdName == GitUploadPack || cmdName == GitReceivePack;
}

}  // namespace taskoro::sshd::handler::channel
