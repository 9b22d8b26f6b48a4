#pragma once
// Runs a function when the scope ends, on every way out, also while an exception unwinds.

#include <utility>

namespace taskoro::util {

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

}  // namespace taskoro::util
