#pragma once
// The call stack of the calling thread as one text, for error-level log lines.

#include <string>

namespace taskoro::logger {

// Innermost frame first, frames of the logger itself left out; each frame reads
// "function\n\tfile:line" and frames are separated by newlines. Unknown parts read "??".
std::string CallStack();

}  // namespace taskoro::logger
