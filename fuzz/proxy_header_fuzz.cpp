// libFuzzer target of the PROXY header parser: no input may crash it, and what it answers must
// keep the reader within its bounds and never beyond a header.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "sshd/proxyproto/header.hpp"

using namespace taskoro::sshd::proxyproto;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> input(data, size);
  const ParseResult result = Parse(input);
  if (const auto* more = std::get_if<NeedMore>(&result)) {
    // The reader only ever holds kMaxParsedLength bytes.
    check(more->bytes > 0 && size + more->bytes <= kMaxParsedLength);
  } else if (const auto* complete = std::get_if<Complete>(&result)) {
    const bool v1 = size > 0 && input[0] == 'P';
    check(complete->length <= (v1 ? kMaxV1Length : 16 + 65535u));
    if (v1) check(complete->length <= size);
    check((complete->header.command == Header::Command::Proxy) != complete->header.source.empty());
    // The header parses the same without what follows it.
    if (complete->length <= size) {
      check(Parse(input.first(complete->length)) == result);
    }
  }
  return 0;
}
