/*
 * Checks validGitProtocol against a table of values for the git protocol setting. Accepted values
 * are colon-separated items made of letters, digits, '.', '_', '-' and '='. No item may be empty,
 * and the whole value may not exceed MaxGitProtocolSize. Blanks, shell characters, quotes,
 * non-ASCII bytes and an embedded NUL are refused.
 */
#include "sshd/handler/channel/git_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace taskoro::sshd::handler::channel {
namespace {

TEST(ValidGitProtocol, TakesOnlyItemsOfItsAlphabetSeparatedByColons) {
  // The prefix "version=2:" is 10 bytes, so this string is exactly MaxGitProtocolSize long, and
  // the case with one added "x" is one byte too long.
  const std::string longest = "version=2:" + std::string(MaxGitProtocolSize - 10, 'x');
  const struct {
    std::string value;
    bool valid;
  } cases[] = {
      {"version=2", true},
      {"version=1", true},
      {"version=2:object-format=sha256", true},
      {"a.b_c-D=9:x", true},
      {"x", true},
      {longest, true},
      {longest + "x", false},
      {"", false},
      {":", false},
      {"version=2:", false},
      {":version=2", false},
      {"version=2::x", false},
      {"version=2;id", false},
      {"version=2 ", false},
      {"version=2\n", false},
      {"version=2\tx", false},
      {"version=$(id)", false},
      {"version=2,x", false},
      {"version/2", false},
      {"'version=2'", false},
      {"version=\xc3\xa9", false},
      {std::string("version=2\0x", 11), false},
  };
  // The message quotes each value so that blanks and control bytes are visible in a failure.
  for (const auto& c : cases) {
    EXPECT_EQ(validGitProtocol(c.value), c.valid) << "\"" << c.value << "\"";
  }
}

}  // namespace
}  // namespace taskoro::sshd::handler::channel
