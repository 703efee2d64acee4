// The pointer queue of an interface window: every press and every release leaves in a frame of its own,
// with the motion before it; places in between collapse to the last, wheel turns add up.
#include <gtest/gtest.h>

#include "KelvarinPlatform/PointerInputQueue.h"

namespace kelvarin::platform {
namespace {

using Kind = PointerInput::Kind;

PointerInput moveTo(float x, float y) { return {.kind = Kind::moved, .x = x, .y = y}; }
PointerInput press(bool down, float x = 5, float y = 5) { return {.kind = Kind::button, .x = x, .y = y, .down = down}; }

TEST(PointerInputQueueTest, EachButtonChangeEndsAFrame) {
  PointerInputQueue queue;
  // Two quick clicks with some motion, then a wheel turn and the pointer leaving.
  for (const PointerInput& input : {moveTo(1, 1), moveTo(2, 2), press(true), press(false), moveTo(3, 3), press(true),
                                    press(false), PointerInput{.kind = Kind::wheel, .wheelY = 1},
                                    PointerInput{.kind = Kind::wheel, .wheelY = 2}, PointerInput{.kind = Kind::left}}) {
    queue.push(input);
  }
  std::vector<std::vector<PointerInput>> frames;
  while (!queue.empty()) frames.push_back(queue.takeFrame());
  ASSERT_EQ(frames.size(), 5u);
  ASSERT_EQ(frames[0].size(), 2u);  // the last place, then the press
  EXPECT_EQ(frames[0][0].x, 2);
  EXPECT_TRUE(frames[0][1].down);
  ASSERT_EQ(frames[1].size(), 1u);
  EXPECT_FALSE(frames[1][0].down);
  ASSERT_EQ(frames[2].size(), 2u);
  EXPECT_EQ(frames[2][0].x, 3);
  ASSERT_EQ(frames[3].size(), 1u);
  EXPECT_FALSE(frames[3][0].down);
  ASSERT_EQ(frames[4].size(), 2u);  // the turns added up, then the pointer gone
  EXPECT_EQ(frames[4][0].wheelY, 3);
  EXPECT_EQ(frames[4][1].kind, Kind::left);
  EXPECT_TRUE(queue.takeFrame().empty());
}

}  // namespace
}  // namespace kelvarin::platform
