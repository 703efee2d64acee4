// Quality adaptation from the viewers' reports, and the still-frame refinement.

#include <gtest/gtest.h>

#include "Host/HostStreamTestSupport.h"

namespace kelvarin::test {
namespace {

using Kind = ControlKind;

class HostQualityTest : public HostStreamFixture {
 protected:
  // A viewer whose stream runs, with its first key frame out.
  std::unique_ptr<ScriptedController> streamingViewer(std::string name = "Viewer") {
    auto controller = viewer(AccessMode::fullControl, std::move(name));
    controller->send(ControlMessage::startStream(desktopRequest()));
    EXPECT_TRUE(waitForRunningStream());
    EXPECT_TRUE(controller->waitFor(Kind::videoConfig));
    return controller;
  }
  // The refinements the running encoder was asked for, as their quantiser caps.
  std::vector<int> refinements() const { return encoders.records().back().refinements; }
  void refine() {
    agent->refineStillFrameIfDue();
  }
  // A frame of the fake desktop, through the capture's queue to the agent before the clock moves on.
  void captureFrame() {
    ASSERT_TRUE(screen.emitFrame());
    screen.flush();
  }
};

QoSReport report(std::optional<double> loss) {
  QoSReport r;
  r.roundTripMillis = 5;
  r.packetLossRate = loss;
  return r;
}

TEST_F(HostQualityTest, ParityAndKeyFrameBurstFollowTheReportedLoss) {
  start(loopbackOptions());
  auto controller = viewer(AccessMode::fullControl, "Reporter");
  auto other = viewer(AccessMode::fullControl, "Other");
  const struct {
    std::optional<double> loss;
    int rs;
    double burst;
  } cases[] = {{0.08, 3, 1.0}, {0.03, 2, 1.0}, {0.005, 0, 1.0}, {0.004, 0, 3.0}, {std::nullopt, 0, 3.0}, {0.10, 3, 1.0}};
  std::size_t replies = 0;
  for (const auto& c : cases) {
    controller->send(ControlMessage::qos(report(c.loss)));
    const auto telemetry = controller->waitFor(Kind::hostTelemetry, replies++);
    ASSERT_TRUE(telemetry);
    const std::string label = c.loss ? std::to_string(*c.loss) : "no loss figure";
    EXPECT_EQ(agent->rsParityCount(), c.rs) << label;
    EXPECT_DOUBLE_EQ(agent->pacer().keyframeBurstMultiplier(), c.burst) << label;
    if (c.rs > 0) {
      EXPECT_TRUE(telemetry->get<Kind::hostTelemetry>().fecEnabled) << label;
    }
    EXPECT_EQ(telemetry->get<Kind::hostTelemetry>().resolutionScale, 1.0);
  }
  EXPECT_EQ(other->count(Kind::hostTelemetry), 0u) << "the answer goes to the reporter only";

  // With one viewer that cannot decode Reed-Solomon parity, heavy loss chooses none.
  DeviceCapabilities plain = fullCapabilities();
  plain.supportsRSFEC.reset();
  auto third = viewer(AccessMode::fullControl, "Plain", plain);
  third->send(ControlMessage::qos(report(0.10)));
  ASSERT_TRUE(third->waitFor(Kind::hostTelemetry));
  EXPECT_EQ(agent->rsParityCount(), 0);
}

TEST_F(HostQualityTest, CaptureScaleChangesNeedAClearStepAndFourSecondsBetweenThem) {
  start(loopbackOptions());
  auto controller = streamingViewer();
  auto watcher = viewer(AccessMode::viewOnly, "Watcher");
  watcher->send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(watcher->waitFor(Kind::videoConfig));
  const std::size_t encodersBefore = encoders.records().size();

  agent->applyDynamicResolutionScaleIfNeeded(0.95, 30, 4'000'000);
  EXPECT_EQ(agent->currentResolutionScale(), 1.0) << "less than 0.08 away";
  agent->applyDynamicResolutionScaleIfNeeded(0.9, 30, 4'000'000);
  EXPECT_EQ(agent->currentResolutionScale(), 0.9);
  // The capture applies the new size on its own queue.
  EXPECT_TRUE(eventually([&] { return newestStream()->spec.width == 1152 && newestStream()->spec.height == 648; },
                         hostWait));
  ASSERT_EQ(encoders.records().size(), encodersBefore + 1) << "the encoder is rebuilt at the new size";
  EXPECT_EQ(encoders.records().back().settings.width, 1152);
  for (auto* c : {controller.get(), watcher.get()}) {
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& m : c->messages.values()) {
            if (m.kind() == Kind::streamInfo && m.get<Kind::streamInfo>().width == 1152) return true;
          }
          return false;
        },
        hostWait))
        << "every streaming viewer hears of the new size";
  }

  clock.advance(3'000'000);
  agent->applyDynamicResolutionScaleIfNeeded(0.75, 30, 4'000'000);
  EXPECT_EQ(agent->currentResolutionScale(), 0.9) << "3 s after the last change";
  clock.advance(1'000'000);
  agent->applyDynamicResolutionScaleIfNeeded(0.75, 30, 4'000'000);
  EXPECT_EQ(agent->currentResolutionScale(), 0.75);
  EXPECT_TRUE(eventually([&] { return newestStream()->spec.width == 960; }, hostWait));
}

TEST_F(HostQualityTest, AnEncoderThatCannotBeRebuiltForANewScaleEndsTheStream) {
  start(loopbackOptions());
  auto controller = streamingViewer();
  encoders.scriptOpenStatuses(std::vector<int>(4, -12902));
  agent->applyDynamicResolutionScaleIfNeeded(0.8, 30, 4'000'000);
  const auto error = controller->waitFor(Kind::error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->get<Kind::error>(), Text("video encoder open failed (-12902)"));
  EXPECT_FALSE(agent->isStreaming());
  EXPECT_TRUE(eventually([&] { return newestStream()->stopped; }, hostWait));
}

TEST_F(HostQualityTest, AnEncoderThatCannotRefineSaysSoWhenTheStreamStarts) {
  encoders.setRefinementSupported(false);
  start(loopbackOptions());
  ::testing::internal::CaptureStdout();
  auto controller = streamingViewer();
  // The viewer hears of the stream before the start's last lines are written.
  agent->waitForStreamStart();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("still pictures are not re-encoded sharper: this H264 encoder cannot cap one picture's quality"),
            std::string::npos)
      << out;
}

TEST_F(HostQualityTest, AStillFrameIsRefinedOnceAfterFourHundredQuietMilliseconds) {
  start(loopbackOptions());
  auto controller = streamingViewer();
  // The first frame's clock time is its presentation time.
  captureFrame();
  clock.advance(399'000);
  refine();
  EXPECT_TRUE(refinements().empty());
  clock.advance(1'000);
  refine();
  EXPECT_EQ(refinements(), std::vector<int>{18});
  clock.advance(1'000'000);
  refine();
  EXPECT_EQ(refinements(), std::vector<int>{18}) << "each still frame once";

  // A screen that changes every 300 ms is never quiet long enough.
  for (int i = 0; i < 5; ++i) {
    captureFrame();
    clock.advance(300'000);
    refine();
  }
  EXPECT_EQ(refinements().size(), 1u);

  // With XOR parity on, the cap is looser.
  controller->send(ControlMessage::qos(report(0.03)));
  ASSERT_TRUE(controller->waitFor(Kind::hostTelemetry));
  ASSERT_TRUE(agent->fecEnabled());
  clock.advance(400'000);
  refine();
  EXPECT_EQ(refinements(), (std::vector<int>{18, 24}));

  // Nothing while the capture runs below full size.
  agent->applyDynamicResolutionScaleIfNeeded(0.75, 30, 4'000'000);
  ASSERT_EQ(agent->currentResolutionScale(), 0.75);
  captureFrame();
  clock.advance(1'000'000);
  refine();
  EXPECT_TRUE(refinements().empty()) << "the rebuilt encoder was asked for nothing";

  // The timer does it by itself once the screen is back at full size and quiet.
  clock.advance(4'000'000);
  agent->applyDynamicResolutionScaleIfNeeded(1.0, 30, 4'000'000);
  ASSERT_EQ(agent->currentResolutionScale(), 1.0);
  captureFrame();
  clock.advance(400'000);
  EXPECT_TRUE(eventually([&] { return refinements().size() == 1; }, hostWait));

  // After the stream stops, nothing is left to refine.
  mainQueue.sync([&] { agent->stopStreaming(); });
  const std::size_t encodersBefore = encoders.records().size();
  refine();
  EXPECT_EQ(encoders.records().size(), encodersBefore);
}

}  // namespace
}  // namespace kelvarin::test
