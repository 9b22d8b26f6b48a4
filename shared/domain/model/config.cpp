/*
 * Decodes the access limiter file's YAML into ConnLimiterConfig and renders that record as compact
 * JSON for the log. DecodeYaml walks the top-level mapping and hands each known key to a Decoder.
 * The Decoder writes each value that fits into the target and records a line-numbered message for
 * each that does not, so one bad value does not stop the rest. result() then joins those messages
 * into a single error. String builds an ordered JSON document and passes its dump through
 * escapeHtml.
 */
#include "shared/domain/model/config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <string_view>

namespace taskoro::model {
namespace {

using Json = nlohmann::ordered_json;

// Less-than, greater-than and ampersand can only occur inside JSON strings, so escaping them
// over the whole text keeps it safe to embed in HTML without touching its structure.
std::string escapeHtml(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Json limiterJson(const Limiter& l) {
  return Json{{"SpaceKey", l.SpaceKey},
              {"ProjectKey", l.ProjectKey},
              {"RepoName", l.RepoName},
              {"MaxUploadSize", l.MaxUploadSize},
              {"MaxReceiveSize", l.MaxReceiveSize}};
}

// Collects the values that did not fit their fields; decoding goes on after each.
class Decoder {
 public:
  // yaml-cpp converts quoted scalars to numbers and booleans as well; in YAML they are texts.
  static bool isText(const YAML::Node& node) {
    // yaml-cpp tags a quoted scalar "!" and an explicitly typed string with the str tag, so
    // `enabled: "true"` counts as a misfit rather than a boolean.
    return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
  }

  template <class T>
  void scalar(const YAML::Node& node, std::string_view key, std::string_view kind, T& field) {
    if (node.IsNull()) return;
    // Decoding goes into a temporary so that a failed conversion leaves the field's earlier value;
    // a null node also leaves it and is not a misfit.
    T value{};
    if (node.IsScalar() && !isText(node) && YAML::convert<T>::decode(node, value)) {
      field = value;
      return;
    }
    misfit(node, key, kind);
  }

  void text(const YAML::Node& node, std::string_view key, std::string& field) {
    if (node.IsNull()) return;
    if (node.IsScalar()) {
      // Any scalar is taken as text, numbers included, so `repo_name: 123` gives "123".
      field = node.Scalar();
      return;
    }
    misfit(node, key, "text");
  }

  void limiter(const YAML::Node& node, Limiter& entry) {
    for (const auto& item : node) {
      // A key that does not read as a string becomes "" and matches no field, so it is ignored
      // like an unknown key.
      const std::string key = item.first.as<std::string>("");
      const YAML::Node& value = item.second;
      if (key == "space_key") text(value, key, entry.SpaceKey);
      if (key == "project_key") text(value, key, entry.ProjectKey);
      if (key == "repo_name") text(value, key, entry.RepoName);
      if (key == "max_upload_size") scalar(value, key, "integer", entry.MaxUploadSize);
      if (key == "max_receive_size") scalar(value, key, "integer", entry.MaxReceiveSize);
    }
  }

  // An entry that is not a mapping is left out; the others are kept.
  void limiters(const YAML::Node& node, std::vector<Limiter>& field) {
    if (node.IsNull()) return;
    if (!node.IsSequence()) {
      misfit(node, "limiters", "sequence");
      return;
    }
    // Entries are collected apart and moved in at the end, so a sequence replaces any earlier
    // Limiters whole; a null item still adds an all-default Limiter.
    std::vector<Limiter> entries;
    for (const auto& item : node) {
      if (!item.IsNull() && !item.IsMap()) {
        misfit(item, "limiters", "mapping");
        continue;
      }
      Limiter& entry = entries.emplace_back();
      if (item.IsMap()) limiter(item, entry);
    }
    field = std::move(entries);
  }

  util::Result<void> result() const {
    // No misfits means success, even when no known key was present.
    if (misfits_.empty()) return {};
    return util::Fail(fmt::format("yaml: unmarshal errors: {}", fmt::join(misfits_, "; ")));
  }

 private:
  void misfit(const YAML::Node& node, std::string_view key, std::string_view kind) {
    // Mark().line counts from zero, hence the +1 in the message.
    misfits_.push_back(
        fmt::format("line {}: cannot decode {} as {}", node.Mark().line + 1, key, kind));
  }

  std::vector<std::string> misfits_;
};

}  // namespace

std::string ConnLimiterConfig::String() const {
  // An empty list is written as null, not as [].
  Json limiters = nullptr;
  if (!Limiters.empty()) {
    limiters = Json::array();
    for (const auto& l : Limiters) limiters.push_back(limiterJson(l));
  }
  const Json doc{{"ConfigPath", ConfigPath},
                 {"Enabled", Enabled},
                 {"Limiters", std::move(limiters)},
                 {"BlockDeadLine", BlockDeadLine}};
  // Invalid UTF-8 becomes U+FFFD instead of failing, so encoding cannot fail.
  return escapeHtml(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
}

util::Result<void> DecodeYaml(const YAML::Node& document, ConnLimiterConfig& target) {
  // An empty document decodes successfully and leaves the target as it was.
  if (document.IsNull()) return {};
  if (!document.IsMap()) {
    // Returning before any field is written is what leaves the target untouched for a non-mapping
    // document.
    return util::Fail(fmt::format("yaml: line {}: cannot decode the document as a mapping",
                                  document.Mark().line + 1));
  }
  Decoder decoder;
  for (const auto& item : document) {
    const std::string key = item.first.as<std::string>("");
    const YAML::Node& value = item.second;
    if (key == "enabled") decoder.scalar(value, key, "boolean", target.Enabled);
    if (key == "block_deadline") decoder.scalar(value, key, "integer", target.BlockDeadLine);
    if (key == "limiters") decoder.limiters(value, target.Limiters);
  }
  return decoder.result();
}

}  // namespace taskoro::model
