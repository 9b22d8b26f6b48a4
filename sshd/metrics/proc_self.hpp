#pragma once
// Figures of this process as Linux's /proc shows them. The parsers take the file's text, so
// that they can be tried on any text; the readers read the running process's files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taskoro::sshd::metrics {

// The fields of /proc/self/stat that the process metrics use, in the kernel's units.
struct ProcStat {
  std::uint64_t userTicks = 0;
  std::uint64_t systemTicks = 0;
  std::int64_t threads = 0;
  std::uint64_t startTicks = 0;  // after boot
  std::uint64_t virtualBytes = 0;
  std::int64_t residentPages = 0;
};

// /proc/[pid]/stat; the command name in parentheses may hold spaces and parentheses itself.
std::optional<ProcStat> ParseProcStat(std::string_view text);
// The "btime" line of /proc/stat: boot time in seconds since the epoch.
std::optional<std::int64_t> ParseBootTime(std::string_view text);
// The soft limit of "Max open files" in /proc/[pid]/limits; nullopt when "unlimited".
std::optional<std::int64_t> ParseMaxOpenFiles(std::string_view text);
// A "Key:   value [kB]" line of /proc/[pid]/status, kB values in bytes.
std::optional<std::int64_t> ParseStatusField(std::string_view text, std::string_view key);

// The whole text of a /proc file ("" when it cannot be read); their sizes are not known in
// advance, so they are read to the end.
std::string ReadProcFile(const std::string& path);
// Entries of a descriptor folder such as /proc/self/fd; for the process's own folder the one
// descriptor the count itself holds open is left out.
std::optional<std::int64_t> CountOpenFds(const std::string& fdDir);

}  // namespace taskoro::sshd::metrics
