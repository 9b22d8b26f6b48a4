/*
 * Checks the command text of an exec request in three steps: it is cut into words, the two-word
 * form with an allowed command gives a quoted path, and the path splits into a project key and a
 * repository name, each tested character by character.
 */
#include "sshd/handler/channel/git_command.hpp"

#include <algorithm>

#include "shared/util/text.hpp"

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

}  // namespace

std::vector<std::string> toGitCmdArgs(std::string_view cmd) {
  const auto at = cmd.find("git");
  if (at == std::string_view::npos) return {std::string(cmd)};
  const auto pieces = util::Split(cmd.substr(at), ' ');
  return {pieces.begin(), pieces.end()};
}

std::pair<std::string, std::string> extractGitCmdArgs(const std::vector<std::string>& cmdArgs) {
  if (cmdArgs.size() != 2 || !isAllowedGitCmd(cmdArgs[0])) return {};
  return {cmdArgs[0], std::string(util::Trim(cmdArgs[1], "'"))};
}

std::pair<std::string, std::string> extractGitCmdPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto parts = util::Split(path, '/');
  // An empty key passes here, as with "//repo.git", which leaves an empty first part; the caller
  // refuses it by its emptiness check.
  if (parts.size() != 2 || !validProjectKey(parts[0]) || !validGitRepositoryName(parts[1])) {
    return {};
  }
  // "repo.git" has size 8, less 4 gives "repo"; the name ".git" alone leaves an empty name, which
  // the caller also refuses.
  return {std::string(parts[0]),
          std::string(parts[1].substr(0, parts[1].size() - gitSuffix.size()))};
}

bool validProjectKey(std::string_view key) {
  return std::ranges::all_of(key, [](char c) { return isProjectKeyChar(c); });
}

bool validGitRepositoryName(std::string_view name) {
  // The suffix check comes first.
  return name.ends_with(gitSuffix) &&
         std::ranges::all_of(name, [](char c) { return isGitRepositoryChar(c); });
}

bool isAllowedGitCmd(std::string_view cmdName) {
  return cmdName == GitUploadPack || cmdName == GitReceivePack;
}

}  // namespace taskoro::sshd::handler::channel
