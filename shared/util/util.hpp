#pragma once
// Reading of configuration files.

#include <yaml-cpp/yaml.h>

#include <string>

#include "shared/util/error.hpp"

namespace taskoro::util {

// The whole content of the file at `filePath`.
Result<std::string> LoadDataFrom(const std::string& filePath);

// Parses a whole YAML document; nothing is decoded from a text that is not YAML.
Result<YAML::Node> parseYaml(const std::string& data);

// Reads the file at `filePath` and decodes its YAML into `target` through the `DecodeYaml`
// that the target's own namespace defines.
template <class T>
Result<void> ReadYaml(const std::string& filePath, T& target) {
  auto data = LoadDataFrom(filePath);
  if (!data) return std::unexpected(data.error());
  auto document = parseYaml(*data);
  if (!document) return std::unexpected(document.error());
  return DecodeYaml(*document, target);
}

}  // namespace taskoro::util
