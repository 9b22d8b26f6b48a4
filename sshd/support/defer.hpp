#pragma once
// Runs a function when the scope ends, on every way out, also while an exception unwinds.

#include <utility>

namespace taskoro::sshd::support {

template <class F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F fn_;
};

}  // namespace taskoro::sshd::support
