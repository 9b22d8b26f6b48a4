// libFuzzer target of the access limiter's configuration reader: any file content is parsed as
// YAML and decoded into the limiter record. Nothing may crash it; a document that is not a
// mapping leaves the record untouched; decoding is repeatable; and the record's log form stays
// valid JSON whatever texts the file held.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/domain/model/config.hpp"
#include "shared/util/util.hpp"

using namespace taskoro;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void checkLogForm(const model::ConnLimiterConfig& cfg) {
  const std::string text = cfg.String();
  // Safe to embed in HTML: no markup characters outside escapes.
  check(text.find_first_of("<>&") == std::string::npos);
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  check(!json.is_discarded());
  check(json.at("Enabled") == cfg.Enabled && json.at("BlockDeadLine") == cfg.BlockDeadLine);
  check(json.at("Limiters").is_null() ? cfg.Limiters.empty()
                                      : json.at("Limiters").size() == cfg.Limiters.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = util::parseYaml(std::string(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;

  model::ConnLimiterConfig cfg;
  const auto decoded = model::DecodeYaml(*document, cfg);
  if (document->IsNull()) check(decoded.has_value());
  if (!document->IsNull() && !document->IsMap()) {
    check(!decoded && cfg == model::ConnLimiterConfig{});
  }
  if (!decoded) check(!decoded.error().what().empty());

  model::ConnLimiterConfig again;
  check(model::DecodeYaml(*document, again).has_value() == decoded.has_value() && again == cfg);
  checkLogForm(cfg);
  return 0;
}
