#pragma once
// Parsing of the git command that a client asks for in an "exec" request, for example
// "git-upload-pack '/PROJ/repo.git'". Pure functions: an empty result means "not accepted" and
// the handler decides what the client is told.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taskoro::sshd::handler::channel {

inline constexpr std::string_view GitUploadPack = "git-upload-pack";
inline constexpr std::string_view GitReceivePack = "git-receive-pack";

// The words of the request text, from the first "git" on, split at every single blank. A text
// without "git" is one word, unchanged.
std::vector<std::string> toGitCmdArgs(std::string_view cmd);

// (cmdName, path) of an accepted command: exactly two words, an allowed command word first, the
// path with its leading and trailing single quotes removed. Both are empty otherwise.
std::pair<std::string, std::string> extractGitCmdArgs(const std::vector<std::string>& cmdArgs);

// (projectKey, repoName) of a path "/PROJ/repo.git" (the leading "/" is optional); the repository
// name loses one ".git". Both are empty when the path is not of that form.
std::pair<std::string, std::string> extractGitCmdPath(std::string_view path);

// Every character is one of "0"-"9", "A"-"Z", "_" (the empty key passes).
bool validProjectKey(std::string_view key);

// Ends with ".git" and every character is one of "0"-"9", "a"-"z", "A"-"Z", "_", "-", ".".
bool validGitRepositoryName(std::string_view name);

// True for exactly "git-upload-pack" and "git-receive-pack".
bool isAllowedGitCmd(std::string_view cmdName);

}  // namespace taskoro::sshd::handler::channel
