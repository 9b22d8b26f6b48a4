/*
 * Checks that BufPool leases 32 KiB buffers, gives a buffer whose lease went out of scope back on
 * the next Get, and never leases one buffer to two holders at once.
 */
#include "shared/util/buf_pool.hpp"

#include <gtest/gtest.h>

namespace taskoro::util {
namespace {

TEST(BufPoolTest, ReusesBuffersOfThirtyTwoKiB) {
  BufPool pool;
  char* first = nullptr;
  {
    auto lease = pool.Get();
    EXPECT_EQ(lease.Bytes().size(), 32u * 1024);
    first = lease.Bytes().data();
  }
  auto again = pool.Get();
  EXPECT_EQ(again.Bytes().data(), first);
  auto second = pool.Get();
  EXPECT_NE(second.Bytes().data(), first) << "a leased buffer is not handed out twice";
}

}  // namespace
}  // namespace taskoro::util
