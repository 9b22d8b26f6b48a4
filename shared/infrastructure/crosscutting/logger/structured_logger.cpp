/*
 * Builds the Logger that turns each entry into one JSON line. Write filters by level, asks the
 * sampler, encodes the key-value pairs and hands the line to LockedOutput. Malformed pairs produce
 * separate "dpanic" lines. Error-level entries and above carry a call stack, and levels above
 * Error are synced. A failed write goes to the error descriptor and is not returned to the caller.
 */
#include "shared/infrastructure/crosscutting/logger/structured_logger.hpp"

#include <fmt/chrono.h>

#include <optional>
#include <string>
#include <utility>

#include "shared/infrastructure/crosscutting/logger/json.hpp"
#include "shared/infrastructure/crosscutting/logger/line.hpp"
#include "shared/infrastructure/crosscutting/logger/output.hpp"
#include "shared/infrastructure/crosscutting/logger/sampler.hpp"
#include "shared/infrastructure/crosscutting/logger/stacktrace.hpp"

namespace taskoro::logger {

namespace {

constexpr std::string_view kOddNumberMsg = "Ignored key without a value.";
constexpr std::string_view kNonStringKeyMsg = "Ignored key-value pairs with non-string keys.";

// Everything fixed at construction: level, clock, sampler and output.
struct Backend {
  // Takes the clock out of options; the sampler's counters are built here and are never reset
  // afterwards.
  Backend(Level minimum, StructuredLoggerOptions options)
      : minimum(minimum),
        clock(std::move(options.clock)),
        output(options.lineFd, options.errorFd) {}

  const Level minimum;
  const std::function<std::chrono::system_clock::time_point()> clock;
  LockedOutput output;
  Sampler sampler;
};

class structuredLogger final : public Logger {
 public:
  explicit structuredLogger(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

  bool Enabled(Level level) const override { return level >= backend_->minimum; }

  void Write(Level level, std::string_view msg, std::vector<LogValue> keysAndValues,
             const std::source_location& caller) override {
    // The level check comes first so disabled entries neither read the clock nor use up sampler
    // counts. The same `now` serves both the sampler and the line's time.
    if (!Enabled(level)) return;
    const auto now = backend_->clock();
    if (!backend_->sampler.Check(level, msg, now)) return;
    const std::string fields = encodeFields(keysAndValues, caller);
    emit(level, now, caller, msg, fields);
  }

  void Flush() override { backend_->output.Sync(); }

 private:
  // Encodes the well-formed pairs; malformed arguments are left out and each kind is reported
  // on a "dpanic" line of its own, before the entry.
  std::string encodeFields(const std::vector<LogValue>& kv, const std::source_location& caller) {
    std::string fields;
    std::string invalid;
    // Pairs are read at even positions. For ["a",1,2,3,"b"], "a":1 is encoded, position 2 is
    // collected as invalid, and "b" has no value. The odd-count complaint is emitted inside the
    // loop, so it precedes the non-string-key complaint even though position 2 came first.
    for (std::size_t i = 0; i < kv.size(); i += 2) {
      if (i + 1 == kv.size()) {
        std::string ignored;
        AppendField(ignored, "ignored", kv[i]);
        complain(kOddNumberMsg, ignored, caller);
        break;
      }
      if (const auto* key = std::get_if<std::string>(&kv[i])) {
        AppendField(fields, *key, kv[i + 1]);
        continue;
      }
      // Builds a JSON array of objects, one per bad pair; the closing "]" is added when the
      // complaint is emitted.
      invalid += invalid.empty() ? "[" : ",";
      invalid += "{\"position\":" + std::to_string(i);
      AppendField(invalid, "key", kv[i]);
      AppendField(invalid, "value", kv[i + 1]);
      invalid += '}';
    }
    if (!invalid.empty()) complain(kNonStringKeyMsg, ",\"invalid\":" + invalid + "]", caller);
    return fields;
  }

  void complain(std::string_view msg, std::string_view fields, const std::source_location& caller) {
    const auto now = backend_->clock();
    // Complaints pass through the sampler at DPanic level under their own fixed messages, so a
    // caller that repeats the same mistake is thinned like any other entry.
    if (backend_->sampler.Check(Level::DPanic, msg, now)) {
      emit(Level::DPanic, now, caller, msg, fields);
    }
  }

  void emit(Level level, std::chrono::system_clock::time_point time,
            const std::source_location& caller, std::string_view msg, std::string_view fields) {
    std::optional<std::string> stack;
    if (level >= Level::Error) stack = CallStack();
    const std::string line = EncodeLine({level, time, caller, msg, fields, stack});
    // On a failed write the entry is lost. Only a timestamped report naming the error goes to
    // errorFd, and the method returns without syncing.
    if (const auto written = backend_->output.WriteLine(line); !written) {
      backend_->output.Report(fmt::format("{:%Y-%m-%d %H:%M:%S} UTC write error: {}\n",
                                          backend_->clock(), written.error().what()));
      return;
    }
    // Only levels above Error are synced, so an fsync is not paid on every ordinary line.
    if (level > Level::Error) backend_->output.Sync();
  }

  const std::unique_ptr<Backend> backend_;
};

}  // namespace

std::shared_ptr<Logger> NewStructuredLogger(const model::LoggerConfig& config) {
  return NewStructuredLogger(config, {});
}

std::shared_ptr<Logger> NewStructuredLogger(const model::LoggerConfig& config,
                                            StructuredLoggerOptions options) {
  // The configuration only chooses between Debug and Info; higher minimums cannot be set here.
  const Level minimum = config.Debug ? Level::Debug : Level::Info;
  return std::make_shared<structuredLogger>(std::make_unique<Backend>(minimum, std::move(options)));
}

}  // namespace taskoro::logger
