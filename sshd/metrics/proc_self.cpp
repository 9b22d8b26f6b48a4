/*
 * Turns /proc texts into numbers. Small helpers split text into whitespace-separated words, find a
 * line by its prefix and parse a whole word as a number. Each parser returns nullopt on any shape
 * it does not expect. ReadProcFile reads a file until end of file, and CountOpenFds counts the
 * entries of a descriptor folder.
 */
#include "sshd/metrics/proc_self.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "shared/util/unique_fd.hpp"

namespace taskoro::sshd::metrics {
namespace {

// Accepts a value only when from_chars consumed the whole text, so "12kB" or a value out of T's
// range gives nullopt.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits on spaces, tabs and newlines and drops runs of them; for example, "  a\tb\n" gives {"a",
// "b"}, and an all-blank text gives no words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto start = text.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) return out;
    text.remove_prefix(start);
    const auto end = text.find_first_of(" \t\n");
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end);
  }
}

// The line that begins with `prefix`, without it.
std::optional<std::string_view> lineAfter(std::string_view text, std::string_view prefix) {
  // A last line without a trailing newline ends at text.size(), and at = end + 1 then passes the
  // end and stops the loop.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    const auto line = text.substr(at, end - at);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // Searching from the end skips any ')' inside the command name.
  const auto name = text.rfind(')');
  if (name == std::string_view::npos) return std::nullopt;
  // After the name, field 3 (state) comes first: field n is fields[n - 3].
  const auto fields = words(text.substr(name + 1));
  // fields[21] (field 24) is the highest index read, so fewer than 22 words cannot be parsed.
  if (fields.size() < 22) return std::nullopt;
  // utime and stime are fields 14 and 15, num_threads is 20, starttime is 22, vsize is 23 and rss
  // is 24, each shifted down by 3.
  const auto utime = number<std::uint64_t>(fields[11]);
  const auto stime = number<std::uint64_t>(fields[12]);
  const auto threads = number<std::int64_t>(fields[17]);
  const auto start = number<std::uint64_t>(fields[19]);
  const auto vsize = number<std::uint64_t>(fields[20]);
  const auto rss = number<std::int64_t>(fields[21]);
  if (!utime || !stime || !threads || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{*utime, *stime, *threads, *start, *vsize, *rss};
}

std::optional<std::int64_t> ParseBootTime(std::string_view text) {
  const auto rest = lineAfter(text, "btime ");
  if (!rest) return std::nullopt;
  const auto fields = words(*rest);
  // Exactly one word must follow "btime ".
  return fields.size() == 1 ? number<std::int64_t>(fields[0]) : std::nullopt;
}

std::optional<std::int64_t> ParseMaxOpenFiles(std::string_view text) {
  const auto rest = lineAfter(text, "Max open files");
  if (!rest) return std::nullopt;
  const auto fields = words(*rest);  // soft limit, hard limit, unit
  // Exactly three words must follow, and a soft limit of "unlimited" fails number and yields
  // nullopt.
  return fields.size() == 3 ? number<std::int64_t>(fields[0]) : std::nullopt;
}

std::optional<std::int64_t> ParseStatusField(std::string_view text, std::string_view key) {
  // The colon is part of the prefix, so the key "VmRSS" does not match a longer key that merely
  // starts with it.
  const auto rest = lineAfter(text, std::string(key) + ":");
  if (!rest) return std::nullopt;
  const auto fields = words(*rest);
  // One word is a bare number; two words must be a number and "kB". For example, "VmRSS:   2048
  // kB" gives 2097152.
  if (fields.empty() || fields.size() > 2) return std::nullopt;
  const auto value = number<std::int64_t>(fields[0]);
  if (!value || fields.size() == 1) return value;
  if (fields[1] != "kB") return std::nullopt;
  return *value * 1024;
}

std::string ReadProcFile(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  // An open failure returns the empty text, which ParseProcStat, ParseBootTime, ParseMaxOpenFiles
  // and ParseStatusField each turn into nullopt.
  if (!fd.Valid()) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

std::optional<std::int64_t> CountOpenFds(const std::string& fdDir) {
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) return std::nullopt;
  // The open directory stream holds its own descriptor, which shows up in /proc/self/fd while it
  // is listed; its number is kept so that entry can be skipped.
  const std::string own = std::to_string(::dirfd(dir));
  // For another process's folder that descriptor is not among the entries, so nothing is skipped.
  const bool self = fdDir == "/proc/self/fd";
  std::int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Names starting with '.' are skipped, which covers "." and "..".
    if (entry->d_name[0] != '.' && !(self && entry->d_name == own)) ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace taskoro::sshd::metrics
