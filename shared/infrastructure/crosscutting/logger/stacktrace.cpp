#include "shared/infrastructure/crosscutting/logger/stacktrace.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace taskoro::logger {

namespace {

void ignoreError(void*, const char*, int) {}

// libbacktrace keeps the parsed debug information in its state, which cannot be freed: one
// state serves the whole process, and its threaded mode lets every thread use it at once.
backtrace_state* processState() {
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
  return state;
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && readable != nullptr ? std::string(readable.get()) : std::string(name);
}

// The folder of the logger's own sources, this file's included.
constexpr std::string_view loggerDir() {
  constexpr std::string_view self = __FILE__;
  return self.substr(0, self.rfind('/') + 1);
}

// Frames of the logger are the innermost ones; the first frame outside it is the caller's.
// Line tables alone name functions without their namespace, so the source file decides too.
bool isLoggerFrame(std::string_view function, const char* file) {
  if (file != nullptr && std::string_view(file).starts_with(loggerDir())) return true;
  return function.substr(0, function.find('(')).find("taskoro::logger::") != std::string_view::npos;
}

struct Collector {
  backtrace_state* state;
  std::string text;
  bool callerReached = false;
};

void onSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = demangle(symbol);
}

int onFrame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto& collector = *static_cast<Collector*>(data);
  std::string name;
  if (function != nullptr) {
    name = demangle(function);
  } else {
    // Without debug information the symbol table still names the function.
    backtrace_syminfo(collector.state, pc, onSymbol, ignoreError, &name);
  }
  if (!collector.callerReached && isLoggerFrame(name, file)) return 0;
  // The unwinder may end on a frame it knows nothing about.
  if (name.empty() && file == nullptr) return 0;
  if (collector.callerReached) collector.text += '\n';
  collector.callerReached = true;
  collector.text += name.empty() ? "??" : name;
  collector.text += "\n\t";
  collector.text += file != nullptr ? file : "??";
  collector.text += ':';
  collector.text += std::to_string(line);
  return 0;
}

}  // namespace

std::string CallStack() {
  Collector collector{processState(), {}};
  if (collector.state != nullptr) {
    backtrace_full(collector.state, 0, onFrame, ignoreError, &collector);
  }
  return collector.text;
}

}  // namespace taskoro::logger
