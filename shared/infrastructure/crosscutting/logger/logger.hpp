#pragma once
// The program's logging interface: levelled, structured log lines with the caller's location.
//
// The twelve logging operations are templates that build the message and the fields at the
// call site and hand them to one virtual entry point, `Write`; `Enabled` lets a call skip all
// formatting when its level is off.

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <iterator>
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

// Texts are strings, string views and character arrays; everything else is a value.
template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view>;

// Error values are logged as their message text.
template <class T>
concept HasWhat = !Text<T> && requires(const T& value) {
  { value.what() } -> std::convertible_to<std::string_view>;
};

template <class T>
concept Printable = Text<T> || HasWhat<T> || fmt::is_formattable<T>::value;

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
  } else if constexpr (HasWhat<V>) {
    return LogValue(std::string(std::string_view(value.what())));
  } else {
    static_assert(Text<V>, "log values are texts, integers, booleans, durations or errors");
    return LogValue(std::string(std::string_view(value)));
  }
}

// Appends one argument of a plain call in its default textual form.
template <class T>
void AppendText(std::string& out, const T& value) {
  if constexpr (Text<T>) {
    out += std::string_view(value);
  } else if constexpr (HasWhat<T>) {
    out += std::string_view(value.what());
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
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
  requires std::convertible_to<const S&, std::string_view> MessageAt(
      const S& text, std::source_location where = std::source_location::current())
      : text(text), location(where) {}
  std::string_view text;
  std::source_location location;
};

// The first argument of a plain call together with the location of the statement that logs
// it. The argument is only referred to, so that it is turned into text after the level check;
// it lives until the end of the calling statement.
class ArgAt {
 public:
  template <Printable T>
  ArgAt(const T& value, std::source_location where = std::source_location::current())
      : value_(&value), append_(&appendAs<T>), isText_(Text<T>), location_(where) {}

  void AppendTo(std::string& out) const { append_(out, value_); }
  bool IsText() const { return isText_; }
  const std::source_location& Location() const { return location_; }

 private:
  template <class T>
  static void appendAs(std::string& out, const void* value) {
    AppendText(out, *static_cast<const T*>(value));
  }

  const void* value_;
  void (*append_)(std::string&, const void*);
  bool isText_;
  std::source_location location_;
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

  // Plain forms: the arguments as text, concatenated; a space goes between two neighbours
  // when neither of them is a text.
  template <Printable... Rest>
  void Debug(ArgAt first, const Rest&... rest) {
    Plain(Level::Debug, first, rest...);
  }
  template <Printable... Rest>
  void Info(ArgAt first, const Rest&... rest) {
    Plain(Level::Info, first, rest...);
  }
  template <Printable... Rest>
  void Warn(ArgAt first, const Rest&... rest) {
    Plain(Level::Warn, first, rest...);
  }
  template <Printable... Rest>
  void Error(ArgAt first, const Rest&... rest) {
    Plain(Level::Error, first, rest...);
  }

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
  template <class... Rest>
  void Plain(Level level, const ArgAt& first, const Rest&... rest) {
    if (!Enabled(level)) return;
    std::string msg;
    first.AppendTo(msg);
    [[maybe_unused]] bool previousIsText = first.IsText();
    (appendSpaced(msg, previousIsText, rest), ...);
    Write(level, msg, {}, first.Location());
  }
  template <class T>
  static void appendSpaced(std::string& msg, bool& previousIsText, const T& arg) {
    if (!previousIsText && !Text<T>) msg += ' ';
    AppendText(msg, arg);
    previousIsText = Text<T>;
  }
  template <class... Args>
  void Formatted(Level level, const FormatAt<std::type_identity_t<Args>...>& f, Args&&... args) {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      Write(level, f.format, {}, f.location);
    } else {
      Write(level, fmt::format(fmt::runtime(f.format), std::forward<Args>(args)...), {},
            f.location);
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
