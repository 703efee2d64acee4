/*
 * Drives a cursor monitor service from a fake cursor source and checks that shapes reach its
 * change callback and can also be asked for on demand. The callback is set before start, and a
 * count is awaited before a recorded value is read.
 */
#include "KelvarinHost/HostKitServices.h"

#include <gtest/gtest.h>

#include "Core/TransportTestSupport.h"
#include "KelvarinPlatform/Fake/FakeCursorSource.h"

namespace kelvarin::test {
namespace {

platform::CursorImage arrow(std::uint32_t colour) {
  return {.width = 2, .height = 2, .hotSpotX = 0, .hotSpotY = 0, .argb = {colour, colour, colour, colour},
          .name = "left_ptr"};
}

TEST(HostKitServicesTest, CursorShapesReachTheAgentThroughTheService) {
  DispatchQueue mainQueue{"test.cursor.main"};
  platform::FakeCursorSource source;
  source.setCursor(arrow(0xFF000000));
  auto service = makeCursorMonitorService(CursorMonitor::create(60, source, mainQueue));
  Recorder<CursorShape> changes;
  service->onCursorShapeChanged = [&](const CursorShape& shape) { changes.add(shape); };

  service->start();
  ASSERT_TRUE(changes.waitForCount(1));
  EXPECT_EQ(changes.values()[0].systemHint, std::optional<Text>("arrow"));
  // Name and size stay the same; only the pixels differ, so the hash has to cover them.
  source.setCursor(arrow(0xFFFFFFFF));
  ASSERT_TRUE(changes.waitForCount(2));
  EXPECT_NE(changes.values()[1].hash, changes.values()[0].hash);

  Recorder<CursorShape> emitted;
  service->emitCurrentShape([&](const CursorShape& shape) { emitted.add(shape); });
  ASSERT_TRUE(emitted.waitForCount(1));
  EXPECT_EQ(emitted.values()[0].hash, changes.values()[1].hash);

  service->stop();
  service.reset();
  // Runs an empty task on the queue while the source and recorders still exist.
  mainQueue.sync([] {});
}

}  // namespace
}  // namespace kelvarin::test
