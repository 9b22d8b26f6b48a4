#pragma once
// The program's logging interface: levelled, structured log lines with the caller's location.
//
// The twelve logging operations are templates that build the message and the fields at the
// call site and hand them to one virtual entry point, `Write`; `Enabled` lets a call skip all
// formatting when its level is off.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace taskoro::logger {

enum class Level { Debug, Info, Warn, Error, DPanic };

// One argument of a w call: a key or a value.
using LogValue =
    std::variant<std::string, std::int64_t, std::uint64_t, bool, std::chrono::nanoseconds>;

template <class T>
LogValue ToLogValue(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return LogValue(static_cast<bool>(value));
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return LogValue(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<V>) {
    return LogValue(static_cast<std::uint64_t>(value));
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(value); }) {
    return LogValue(std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else {
    return LogValue(std::string(std::string_view(value)));
  }
}

// A format string, checked against its arguments at compile time, together with the location
// of the statement that logs it. Without arguments the text is not a template at all.
template <class... Args>
struct FormatAt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& text, std::source_location where = std::source_location::current())
      : format(text), location(where) {
    if constexpr (sizeof...(Args) > 0) (void)fmt::format_string<Args...>(text);
  }
  std::string_view format;
  std::source_location location;
};

// A plain message text together with the location of the statement that logs it.
struct MessageAt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  MessageAt(const S& text, std::source_location where = std::source_location::current())
      : text(text), location(where) {}
  std::string_view text;
  std::source_location location;
};

class Logger {
 public:
  virtual ~Logger() = default;

  // Whether entries at `level` are written at all.
  virtual bool Enabled(Level level) const = 0;
  // Writes one entry; `keysAndValues` alternate key and value as the caller gave them.
  virtual void Write(Level level, std::string_view msg, std::vector<LogValue> keysAndValues,
                     const std::source_location& caller) = 0;
  // Commits what was written; failures are ignored.
  virtual void Flush() = 0;

  // Plain forms: the message text as given.
  void Debug(MessageAt msg) { Plain(Level::Debug, msg); }
  void Info(MessageAt msg) { Plain(Level::Info, msg); }
  void Warn(MessageAt msg) { Plain(Level::Warn, msg); }
  void Error(MessageAt msg) { Plain(Level::Error, msg); }

  // f forms: fmt templates ("{}"); a template without arguments is taken unchanged.
  template <class... Args>
  void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Formatted(Level::Debug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Formatted(Level::Info, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Formatted(Level::Warn, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Formatted(Level::Error, f, std::forward<Args>(args)...);
  }

  // w forms: a constant message and alternating keys and values.
  template <class... KV>
  void Debugw(MessageAt msg, KV&&... kv) {
    Structured(Level::Debug, msg, std::forward<KV>(kv)...);
  }
  template <class... KV>
  void Infow(MessageAt msg, KV&&... kv) {
    Structured(Level::Info, msg, std::forward<KV>(kv)...);
  }
  template <class... KV>
  void Warnw(MessageAt msg, KV&&... kv) {
    Structured(Level::Warn, msg, std::forward<KV>(kv)...);
  }
  template <class... KV>
  void Errorw(MessageAt msg, KV&&... kv) {
    Structured(Level::Error, msg, std::forward<KV>(kv)...);
  }

 private:
  void Plain(Level level, const MessageAt& msg) {
    if (Enabled(level)) Write(level, msg.text, {}, msg.location);
  }
  template <class... Args>
  void Formatted(Level level, const FormatAt<std::type_identity_t<Args>...>& f, Args&&... args) {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      Write(level, f.format, {}, f.location);
    } else {
      Write(level, fmt::format(fmt::runtime(f.format), std::forward<Args>(args)...), {}, f.location);
    }
  }
  template <class... KV>
  void Structured(Level level, const MessageAt& msg, KV&&... kv) {
    if (!Enabled(level)) return;
    std::vector<LogValue> fields;
    fields.reserve(sizeof...(KV));
    (fields.push_back(ToLogValue(std::forward<KV>(kv))), ...);
    Write(level, msg.text, std::move(fields), msg.location);
  }
};

}  // namespace taskoro::logger
