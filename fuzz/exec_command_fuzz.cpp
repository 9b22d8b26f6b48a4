// libFuzzer target of the exec request parsing: the request payload (length bytes and command
// text) goes through the steps the git exec handler takes, and an accepted command must name a
// plain repository exactly under the repository root. The login name is the client's to choose
// too: the first byte of an input is the length of the space key that follows, the rest is the
// payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sshd/handler/channel/git_command.hpp"
#include "sshd/handler/channel/repository_path.hpp"

using namespace taskoro::sshd::handler::channel;

namespace {

constexpr std::string_view kRoot = "/srv/git";

void check(bool holds) {
  if (!holds) __builtin_trap();
}

std::string join(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) text += (i > 0 ? " " : "") + words[i];
  return text;
}

// Words are split at single blanks only, so joining them gives back the text they came from.
void checkWords(std::string_view payload, const std::vector<std::string>& words) {
  const auto git = payload.find("git");
  check(join(words) == (git == std::string_view::npos ? payload : payload.substr(git)));
}

void checkCleanPath(std::string_view path) {
  const std::string clean = cleanPath(path);
  check(!clean.empty() && cleanPath(clean) == clean);
  check(clean == "/" || !clean.ends_with('/'));
  check(clean.find("//") == std::string::npos);
  check(path.starts_with('/') == clean.starts_with('/'));
  // No "." element is left, and a rooted path keeps no ".." either.
  const std::string elements = "/" + clean + "/";
  check(clean == "." || elements.find("/./") == std::string::npos);
  check(!clean.starts_with('/') || elements.find("/../") == std::string::npos);
}

void checkRepository(std::string_view spaceKey, const std::string& projectKey,
                     const std::string& repoName) {
  check(validProjectKey(projectKey) && validGitRepositoryName(repoName + ".git"));
  // Nothing that could close the quotes of the git-shell command line.
  check(projectKey.find_first_of("'\"\\/") == std::string::npos);
  check(repoName.find_first_of("'\"\\/") == std::string::npos);

  const std::vector<std::string> names{std::string(spaceKey), projectKey, repoName + ".git"};
  const auto path = repositoryPath(kRoot, names);
  const bool plainSpace = !spaceKey.empty() && spaceKey != "." && spaceKey != ".." &&
                          spaceKey.find('/') == std::string_view::npos;
  check(path.has_value() == plainSpace);
  if (path) check(*path == std::string(kRoot) + "/" + names[0] + "/" + names[1] + "/" + names[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::size_t keyLength =
      std::min<std::size_t>(static_cast<unsigned char>(input[0]), input.size() - 1);
  const std::string_view spaceKey = input.substr(1, keyLength);
  input.remove_prefix(1 + keyLength);

  const auto words = toGitCmdArgs(input);
  checkWords(input, words);
  checkCleanPath(input);

  const auto [cmdName, path] = extractGitCmdArgs(words);
  if (cmdName.empty()) check(path.empty());
  if (cmdName.empty() || path.empty()) return 0;
  check(isAllowedGitCmd(cmdName) && words.size() == 2);
  check(!path.starts_with('\'') && !path.ends_with('\''));

  const auto [projectKey, repoName] = extractGitCmdPath(path);
  if (projectKey.empty() || repoName.empty()) return 0;
  checkRepository(spaceKey, projectKey, repoName);
  return 0;
}
