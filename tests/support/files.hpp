#pragma once
// Whole files read and written in one call.

#include <string>

namespace taskoro::testing {

// The content of the file at `path`; "" when it cannot be read (a client's output file that was
// never made, a /proc entry of a process that has gone).
std::string ReadFile(const std::string& path);

// Replaces the file at `path` by `content`; throws when that fails.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace taskoro::testing
