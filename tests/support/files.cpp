/*
 * ReadFile turns a failed util::LoadDataFrom into "", so a missing file reads like an empty one.
 */
#include "tests/support/files.hpp"

#include <fstream>
#include <stdexcept>

#include "shared/util/util.hpp"

namespace taskoro::testing {

std::string ReadFile(const std::string& path) { return util::LoadDataFrom(path).value_or(""); }

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open or write leaves the stream failed, and flush reports that state here.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace taskoro::testing
