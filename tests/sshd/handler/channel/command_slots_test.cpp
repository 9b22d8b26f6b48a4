/*
 * Checks CommandSlots, which hands out shared Slot handles up to its bound and returns null after
 * that. A bound of 0 means no limit, and a refused Take holds no place. A place counts in Running
 * until the last copy of its handle is dropped.
 */
#include "sshd/handler/channel/command_slots.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace taskoro::sshd::handler::channel {
namespace {

TEST(CommandSlots, HandsOutAtMostItsBound) {
  const struct {
    std::size_t max;
    std::size_t asked;
    std::size_t wantTaken;
  } cases[] = {{1, 3, 1}, {3, 5, 3}, {0, 100, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    CommandSlots slots(c.max);
    std::vector<CommandSlots::Slot> taken;
    for (std::size_t i = 0; i < c.asked; ++i) {
      if (auto slot = slots.Take()) taken.push_back(std::move(slot));
    }
    EXPECT_EQ(taken.size(), c.wantTaken);
    EXPECT_EQ(slots.Running(), c.wantTaken) << "a refusal takes nothing";
  }
}

TEST(CommandSlots, APlaceFreesWhenTheLastCopyOfItsSlotGoes) {
  CommandSlots slots(1);
  auto slot = slots.Take();
  ASSERT_NE(slot, nullptr);
  // The copy shares ownership, so the one place is now held through two handles.
  auto copy = slot;

  slot.reset();
  EXPECT_EQ(slots.Running(), 1u);
  // One copy still lives, so the bound of 1 is still reached and Take refuses.
  EXPECT_EQ(slots.Take(), nullptr);

  copy.reset();
  EXPECT_EQ(slots.Running(), 0u);
  EXPECT_NE(slots.Take(), nullptr);
}

}  // namespace
}  // namespace taskoro::sshd::handler::channel
