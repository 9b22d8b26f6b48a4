#pragma once
// Error values: a message, an optional cause and the call stack where the error was made.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace taskoro::util {

class Error {
 public:
  // What failed, for callers that answer failures differently; most errors are Other.
  enum class Kind {
    Other,
    Unavailable,  // a service the daemon depends on (the database) failed or did not answer
  };

  // A fresh error; its text is the message alone.
  explicit Error(std::string message);

  // `cause` wrapped with `message`; the text reads "message: cause".
  static Error Wrap(const Error& cause, std::string message);

  // A fresh error for a failed system call; keeps `sysErrno` for callers that classify it.
  static Error System(std::string message, int sysErrno);
  // The same, reading "what: <the system's text for sysErrno>".
  static Error Errno(std::string_view what, int sysErrno);

  // "message: cause: ..." down the whole chain.
  std::string what() const;
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // A copy of this error marked as `kind`; wrapping it keeps the mark.
  Error WithKind(Kind kind) const;
  // The first kind marked along the chain; Other when none is.
  Kind kind() const;
  // The first system error number along the chain, if any.
  std::optional<int> sysErrno() const;
  // Symbolised call stack where this error was made, innermost frame first.
  std::string stack() const;
  // Whether `other` is a copy of this very error (made at the same moment), not merely one
  // that reads the same: distinguished error values are recognised this way.
  bool SameAs(const Error& other) const { return stack_ == other.stack_; }

 private:
  struct Stack;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::optional<int> sysErrno_;
  Kind kind_ = Kind::Other;
  std::shared_ptr<const Stack> stack_;
};

// A value or the error that kept it from being made.
template <class T>
using Result = std::expected<T, Error>;

// A look-up that finds a record, finds nothing, or fails.
template <class T>
using Lookup = std::expected<std::optional<T>, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Error& cause, std::string message) {
  return std::unexpected(Error::Wrap(cause, std::move(message)));
}

}  // namespace taskoro::util
