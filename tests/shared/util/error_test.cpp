/*
 * Tests util::Error, whose Wrap builds a chain: what() joins each level's message with ": " down
 * to the innermost error, message() gives one level's own text, and cause() leads to the wrapped
 * level. The errno of a System error and a Kind set by WithKind are read from any outer level,
 * SameAs compares identity rather than text, and each error records a stack when made.
 */
#include "shared/util/error.hpp"

#include <gtest/gtest.h>

namespace taskoro::util {
namespace {

TEST(ErrorTest, FreshErrorReadsAsItsMessage) {
  Error err("space not found");
  EXPECT_EQ(err.what(), "space not found");
  EXPECT_EQ(err.cause(), nullptr);
}

TEST(ErrorTest, WrappedErrorsReadMessageColonCause) {
  Error inner("connection refused");
  Error middle = Error::Wrap(inner, "failed to find space: key=demo");
  Error outer = Error::Wrap(middle, "unexpected error");
  EXPECT_EQ(outer.what(), "unexpected error: failed to find space: key=demo: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "failed to find space: key=demo");
}

TEST(ErrorTest, SystemErrorNumberIsFoundThroughWrapping) {
  Error wrapped = Error::Wrap(Error::System("accept", 24), "listener");
  EXPECT_EQ(wrapped.sysErrno(), 24);
  EXPECT_EQ(Error("plain").sysErrno(), std::nullopt);
}

TEST(ErrorTest, KindIsFoundThroughWrappingAndKeepsTheText) {
  const Error lost = Error("Lost connection to server").WithKind(Error::Kind::Unavailable);
  const Error wrapped = Error::Wrap(Error::Wrap(lost, "failed to find space"), "unexpected error");
  EXPECT_EQ(wrapped.kind(), Error::Kind::Unavailable);
  EXPECT_EQ(wrapped.what(), "unexpected error: failed to find space: Lost connection to server");
  EXPECT_EQ(Error("space not found").kind(), Error::Kind::Other);
  EXPECT_EQ(Error::Wrap(Error("x"), "y").kind(), Error::Kind::Other);
}

// A copy counts as the same error, but an error with equal text, or one that wraps it, does not.
TEST(ErrorTest, CopiesAreTheSameErrorButEqualTextIsNot) {
  const Error closed("ssh: Server closed");
  const Error copy = closed;
  EXPECT_TRUE(copy.SameAs(closed));
  EXPECT_FALSE(Error("ssh: Server closed").SameAs(closed));
  EXPECT_FALSE(Error::Wrap(closed, "outer").SameAs(closed));
}

TEST(ErrorTest, RecordsTheStackWhereItWasMade) { EXPECT_FALSE(Error("x").stack().empty()); }

}  // namespace
}  // namespace taskoro::util
