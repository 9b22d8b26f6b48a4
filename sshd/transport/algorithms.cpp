/*
 * Compares configured key exchange names with libssh's comma-separated list of supported ones.
 */
#include "sshd/transport/algorithms.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "shared/util/text.hpp"
#include "sshd/transport/handles.hpp"

namespace taskoro::sshd::transport {

Result<void> CheckKeyExchanges(const std::vector<std::string>& names) {
  if (names.empty()) return util::Fail("no key exchange algorithm given");
  const char* methods = ssh_get_supported_methods(SSH_KEX);
  // With no list from libssh nothing is known, so every given name is reported unknown.
  const std::string_view supported = methods != nullptr ? methods : "";
  const auto known = util::Split(supported, ',');
  std::vector<std::string> unknown;
  for (const auto& name : names) {
    // Names must match a listed entry exactly.
    if (std::find(known.begin(), known.end(), name) == known.end()) unknown.push_back(name);
  }
  if (unknown.empty()) return {};
  return util::Fail(fmt::format("unsupported key exchange algorithm {} (libssh {} knows {})",
                                fmt::join(unknown, ", "), ssh_version(0), supported));
}

}  // namespace taskoro::sshd::transport
