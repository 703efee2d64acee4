// kelvarin-host streaming its private X desktop with libx264 to a scripted controller that receives the
// media as the client program does (UDP hello, sealed datagrams, reassembly, libavcodec decoding): the
// colour bars come through, a key frame can be had from a still screen, a still picture is refined, and
// the stream stops when the controller leaves.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "DesktopEnvironment.h"
#include "Host/ScriptedController.h"
#include "HostProcess/HostProgram.h"
#include "HostProcess/MediaClient.h"
#include "BuildPaths.h"

namespace kelvarin::test {
namespace {

using Stream = HostProgram::Stream;
using Kind = ControlKind;
using namespace std::chrono_literals;
constexpr const char* kStreamingCode = "271828";

StreamRequest desktopRequest(std::int64_t bitrate = 0) {
  return {.maxWidth = kWidth, .maxHeight = kHeight, .maxFrameRate = 30, .maxBitrate = bitrate};
}

// Exact BT.709 video-range values of an 8-bit RGB colour.
struct Ycc {
  double y, cb, cr;
};
Ycc ycc(double r, double g, double b) {
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * luma / 255, 128 + 224 * (b - luma) / 1.8556 / 255, 128 + 224 * (r - luma) / 1.5748 / 255};
}

class HostStreamingProgramTest : public ::testing::Test {
 protected:
  void showPattern(const char* pattern) {
    this->pattern = desktop.spawn(KELVARIN_TEST_PATTERN_PROGRAM,
                                  {"--geometry", "1280x720+0+0", "--pattern", pattern});
    this->pattern.waitForLine("ready ", 10s);
  }

  kelvarin::testing::DesktopEnvironment desktop{kelvarin::testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight}};
  kelvarin::testing::ChildProcess pattern;
};

TEST_F(HostStreamingProgramTest, TheColourBarsArriveDecodableAKeyFrameComesFromAStillScreenAndLeavingStopsTheStream) {
  showPattern("bars");
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kStreamingCode), desktop.display());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);

  {
    ScriptedController controller(ports.control, {.accessCode = kStreamingCode, .deviceName = "Bars"});
    ASSERT_TRUE(controller.waitFor(Kind::authResult));
    MediaClient media(controller, ports.media);
    controller.send(ControlMessage::startStream(desktopRequest()));
    EXPECT_TRUE(host.waitForLine(Stream::out, R"(stream startup: capture \d+ ms, encoder \+\d+ ms \((prebuilt in parallel|built after capture)\))",
                                 kHostLineLimit))
        << host.text(Stream::out);
    EXPECT_TRUE(host.waitForLine(Stream::out, R"(streaming H264 yuv420 sdr8 1280x720 @30fps audio=false from display \d+)",
                                 kHostLineLimit));
    const auto info = controller.waitFor(Kind::streamInfo);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->get<Kind::streamInfo>().width, kWidth);

    const auto first = media.nextFrame();
    ASSERT_TRUE(first) << host.text(Stream::out) << host.text(Stream::err);
    EXPECT_TRUE(*first) << "the stream opens with a key frame";
    const auto picture = media.picture(0);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, kWidth);
    const double bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                               {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    for (int i = 0; i < 8; ++i) {
      const int x = (2 * i + 1) * kWidth / 16 - 8, y = kHeight / 2 - 8;
      const Ycc expected = ycc(bars[i][0], bars[i][1], bars[i][2]);
      EXPECT_NEAR(picture->averageLuma(x, y, 16), expected.y, 6) << "bar " << i;
      EXPECT_NEAR(picture->averageChroma(x, y, 16, 0), expected.cb, 6) << "bar " << i;
      EXPECT_NEAR(picture->averageChroma(x, y, 16, 1), expected.cr, 6) << "bar " << i;
    }

    // Nothing moves on this screen; asking is enough for a key frame.
    controller.send(ControlMessage::requestKeyframe({.reason = Text("test")}));
    std::optional<bool> key;
    for (int i = 0; i < 5 && key != true; ++i) key = media.nextFrame();
    EXPECT_EQ(key, true);
    EXPECT_TRUE(host.waitForLine(Stream::out, R"(PLI keyframe requested by Bars \(reason=test\))", kHostLineLimit));
  }
  EXPECT_TRUE(host.waitForLine(Stream::out, R"(viewer 'Bars' removed \(disconnected\); remaining=0; from .+)", kHostLineLimit));

  // The stream stopped with the last viewer: the next one starts a new one rather than joining.
  ScriptedController again(ports.control, {.accessCode = kStreamingCode, .deviceName = "Again"});
  ASSERT_TRUE(again.waitFor(Kind::authResult));
  again.send(ControlMessage::startStream(desktopRequest()));
  ASSERT_TRUE(again.waitFor(Kind::videoConfig));
  const std::string out = host.text(Stream::out);
  std::size_t starts = 0;
  for (std::size_t at = out.find("stream startup:"); at != std::string::npos; at = out.find("stream startup:", at + 1)) ++starts;
  EXPECT_EQ(starts, 2u) << out;
}

// With sound on (the default) and no sound server to be had, the picture still goes: the controller is
// told once that there is no sound, and the host logs it once.
TEST_F(HostStreamingProgramTest, WithoutASoundServerThePictureGoesAndTheControllerIsToldOnce) {
  showPattern("bars");
  HostProgram host(KELVARIN_HOST_PROGRAM,
                   {"--headless", "--bind", "127.0.0.1", "--control-port", "0", "--media-port", "0", "--access-code",
                    kStreamingCode, "--fps", "30"},
                   desktop.display(), {"PULSE_SERVER=unix:/nonexistent/kelvarin-no-sound-server"});
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  ScriptedController controller(ports.control, {.accessCode = kStreamingCode, .deviceName = "Quiet"});
  ASSERT_TRUE(controller.waitFor(Kind::authResult));
  MediaClient media(controller, ports.media);
  StreamRequest request = desktopRequest();
  request.enableAudio = true;
  controller.send(ControlMessage::startStream(request));

  EXPECT_TRUE(host.waitForLine(Stream::out, R"(streaming H264 yuv420 sdr8 1280x720 @30fps audio=false from display \d+)",
                               kHostLineLimit))
      << host.text(Stream::out) << host.text(Stream::err);
  const auto first = media.nextFrame();
  ASSERT_TRUE(first) << host.text(Stream::out) << host.text(Stream::err);
  EXPECT_TRUE(*first) << "the stream opens with a key frame";
  const auto notice = controller.waitFor(Kind::error);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->get<Kind::error>(), Text("被控端电脑无法采集声音，本次只传输画面"));

  // Asked again, the viewer is answered with the stream as it runs, and nothing more is said about sound.
  controller.send(ControlMessage::startStream(request));
  ASSERT_TRUE(controller.waitFor(Kind::streamInfo, 1));
  std::optional<bool> key;
  for (int i = 0; i < 5 && key != true; ++i) key = media.nextFrame();
  EXPECT_EQ(key, true) << "with a key frame";
  EXPECT_EQ(controller.count(Kind::error), 1u);
  const std::string out = host.text(Stream::out) + host.text(Stream::err);
  const std::string line = "system audio unavailable, streaming without sound: ";
  const auto at = out.find(line);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
  EXPECT_EQ(out.find("failed to start capture/encode"), std::string::npos) << out;
}

TEST_F(HostStreamingProgramTest, AStillPictureIsRefinedToAHigherQuality) {
  showPattern("noise");
  const auto truth = screenLuma(desktop.display(), kWidth, kHeight);
  ASSERT_TRUE(truth);
  HostProgram host(KELVARIN_HOST_PROGRAM, headlessHostArguments(kStreamingCode), desktop.display());
  const HostPorts ports = waitForPorts(host);
  ASSERT_NE(ports.control, 0);
  ScriptedController controller(ports.control, {.accessCode = kStreamingCode, .deviceName = "Still"});
  ASSERT_TRUE(controller.waitFor(Kind::authResult));
  MediaClient media(controller, ports.media);
  // A modest budget: the first key frame of this picture comes out coarse, with room left for a sharper one.
  controller.send(ControlMessage::startStream(desktopRequest(2'000'000)));

  const auto psnr = [&](const Picture& picture) {
    double squared = 0;
    for (std::size_t i = 0; i < truth->size(); ++i) {
      const double d = picture.luma[i] - (*truth)[i];
      squared += d * d;
    }
    return 10 * std::log10(255.0 * 255.0 / (squared / static_cast<double>(truth->size())));
  };
  std::optional<std::pair<bool, std::uint64_t>> previous = media.nextFrameTimed();
  ASSERT_TRUE(previous && previous->first) << "the stream opens with a key frame";
  // The refinement is the frame that follows 400 ms of quiet (the screen and the pointer stay still).
  std::size_t frames = 1;
  auto next = media.nextFrameTimed();
  while (next && next->second - previous->second < 350'000 && frames < 10) {
    previous = next;
    next = media.nextFrameTimed();
    ++frames;
  }
  ASSERT_TRUE(next && previous && next->second - previous->second >= 350'000) << "no refinement came";
  EXPECT_FALSE(next->first) << "a refinement is not a key frame";
  const auto coarse = media.picture(frames - 1);
  const auto refined = media.picture(frames);
  ASSERT_TRUE(coarse && refined);
  const double before = psnr(*coarse), after = psnr(*refined);
  // The encoder keeps to the data-rate ceiling even for this picture, which bounds the gain.
  EXPECT_GT(after, before + 0.5) << "key frame " << before << " dB, refined " << after << " dB";
}

}  // namespace
}  // namespace kelvarin::test
