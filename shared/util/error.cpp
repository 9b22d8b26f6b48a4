/*
 * Each Error captures a call stack when it is constructed, and every copy shares that stack, so
 * SameAs compares stack pointers. Wrap builds a new error, with its own stack, that holds a copy
 * of its cause. WithKind copies the error and keeps its stack. what, kind and sysErrno walk the
 * cause chain from the outer error inwards.
 */
#include "shared/util/error.hpp"

#include <boost/stacktrace.hpp>
#include <cstring>
#include <sstream>

namespace taskoro::util {

// Frames are captured as raw addresses; symbols are resolved only when someone asks.
struct Error::Stack {
  // Only raw frames are stored here; symbol names and source lines are looked up later, in
  // stack().
  boost::stacktrace::stacktrace frames{2, static_cast<std::size_t>(-1)};
};

Error::Error(std::string message)
    : message_(std::move(message)), stack_(std::make_shared<const Stack>()) {}

Error Error::Wrap(const Error& cause, std::string message) {
  Error e(std::move(message));
  // The wrapper has a stack of its own, so it is never SameAs its cause.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::System(std::string message, int sysErrno) {
  Error e(std::move(message));
  e.sysErrno_ = sysErrno;
  return e;
}

Error Error::Errno(std::string_view what, int sysErrno) {
  return System(std::string(what) + ": " + std::strerror(sysErrno), sysErrno);
}

std::string Error::what() const {
  std::string text = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    text += ": ";
    text += c->message_;
  }
  return text;
}

Error Error::WithKind(Kind kind) const {
  // The copy shares stack_, so the marked error is still SameAs the original.
  Error e = *this;
  e.kind_ = kind;
  return e;
}

Error::Kind Error::kind() const {
  // A mark on an outer error wins over any mark further in.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ != Kind::Other) return e->kind_;
  }
  return Kind::Other;
}

std::optional<int> Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->sysErrno_) return e->sysErrno_;
  }
  return std::nullopt;
}

std::string Error::stack() const {
  std::ostringstream out;
  bool first = true;
  // Resolving symbols happens here on every call.
  for (const auto& frame : stack_->frames) {
    if (!first) out << '\n';
    first = false;
    out << frame.name() << "\n\t" << frame.source_file() << ':' << frame.source_line();
  }
  return out.str();
}

}  // namespace taskoro::util
