// Sound between the two programs, each on a private PulseAudio server of its own: the host's system audio
// (AAC-LC, or Opus with --opus) is heard on the client's output, the client's microphone is recorded by an
// application on the host from the host's virtual microphone, the client's --no-audio keeps the host from
// capturing sound at all, and when a session ends no stream is left open on either side.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AudioAnalysis.h"
#include "Eventually.h"
#include "EndToEnd/Programs/ProgramPair.h"
#include "PulseAudioServer.h"
#include "TonePlayer.h"
#include "BuildPaths.h"

namespace kelvarin::e2e {
namespace {

using testing::PulseAudioServer;
using testing::SourceRecorder;
using testing::TonePlayer;

constexpr int kRate = SourceRecorder::sampleRate;
constexpr std::size_t kWindow = kRate * 3 / 10;  // 300 ms
constexpr double kHostTone = 1000, kVoiceTone = 440;
constexpr double kMinimumLevel = 0.3;  // of a 0.5 tone: what a codec must leave of it
constexpr auto kSoundLimit = 30s;
constexpr std::size_t kGapAllowance = 10;  // silent 10 ms blocks in a second of steady playback
constexpr int kSteadySeconds = 5;          // seconds of playback looked at for a steady one
constexpr const char* kMonitor = "kelvarin_null.monitor";
// Stream names of the programs' PulseAudio back ends.
constexpr const char* kCaptureStream = "System audio capture";
constexpr const char* kMicrophoneStream = "Microphone";
constexpr const char* kPlaybackStream = "Playback";
constexpr const char* kVirtualMicrophone = "kelvarin_mic";

bool eventually(const std::function<bool()>& condition) { return test::eventually(condition, kSoundLimit, 50ms); }

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return "[" + text + "]";
}

// What a recording holds now, for failure messages.
std::string levels(const SourceRecorder& recorder) {
  const auto tail = recorder.tail(kWindow);
  char text[160];
  std::snprintf(text, sizeof text, "recorded %zu frames; last 300 ms: rms %.3f, %g Hz %.4f, %g Hz %.4f\n",
                recorder.frames(), testing::rms(tail), kHostTone, testing::blockedGoertzel(tail, kHostTone, kRate),
                kVoiceTone, testing::blockedGoertzel(tail, kVoiceTone, kRate));
  return text;
}

class AudioProgramsTest : public ProgramPair {
 protected:
  // Host first, then client: each restores the PULSE_SERVER it found when it goes.
  PulseAudioServer hostSound;
  PulseAudioServer clientSound;

  // A host with its sound on its own server; `extra` after the standard arguments.
  std::unique_ptr<ProgramProcess> startAudioHost(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {"--headless", "--bind",        "127.0.0.1", "--control-port", "0",
                                          "--media-port", "0",           "--access-code", code,         "--fps",
                                          "30"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<ProgramProcess>(
        KELVARIN_HOST_PROGRAM, arguments,
        ProgramProcess::Options{.display = hostDesktop.display(), .environment = hostSound.environment()});
  }

  std::unique_ptr<ProgramProcess> startAudioClient(Ports ports, const std::vector<std::string>& extra = {},
                                                   bool microphone = false) {
    std::vector<std::string> arguments = {"127.0.0.1",         "--control-port", std::to_string(ports.control),
                                          "--media-port",      std::to_string(ports.media),
                                          "--access-code",     code,
                                          "--fps",             "30"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<std::string> settings = {"LIBGL_ALWAYS_SOFTWARE=1", "SDL_VIDEODRIVER=x11"};
    const auto sound = clientSound.environment();
    settings.insert(settings.end(), sound.begin(), sound.end());
    if (microphone) settings.push_back("KELVARIN_MICROPHONE=on");
    return std::make_unique<ProgramProcess>(
        KELVARIN_CLIENT_PROGRAM, arguments,
        ProgramProcess::Options{.display = clientDesktop.display(), .environment = settings});
  }

  // Waits until a tone of `frequency` is in the newest 300 ms that `recorder` holds.
  static bool hears(const SourceRecorder& recorder, double frequency) {
    return eventually([&] { return testing::holdsTone(recorder.tail(kWindow), frequency, kRate, kMinimumLevel); });
  }
  // The next second `recorder` records (empty when it does not come in time).
  static std::vector<float> nextSecond(const SourceRecorder& recorder) {
    const std::size_t from = recorder.frames();
    if (!eventually([&] { return recorder.frames() >= from + kRate; })) return {};
    auto samples = recorder.since(from);
    samples.resize(kRate);
    return samples;
  }
  // How many 10 ms blocks of `samples` are nearly silent (a gap in playback).
  static std::size_t quietBlocks(const std::vector<float>& samples) {
    constexpr std::size_t block = kRate / 100;
    std::size_t quiet = 0;
    for (std::size_t at = 0; at + block <= samples.size(); at += block) {
      if (testing::rms({samples.begin() + at, samples.begin() + at + block}) < 0.1) ++quiet;
    }
    return samples.empty() ? kRate / block : quiet;  // nothing recorded: every block missing
  }
  // Waits until the newest 300 ms that `recorder` holds are silent.
  static bool fallsSilent(const SourceRecorder& recorder) {
    return eventually([&] {
      const auto tail = recorder.tail(kWindow);
      return tail.size() == kWindow && testing::rms(tail) < 0.01;
    });
  }
};

class PacedSystemAudioProgramsTest : public AudioProgramsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PacedSystemAudioProgramsTest, AToneOnTheHostIsHeardOnTheClientUntilTheClientLeaves) {
  const bool opus = GetParam();
  showPattern("bars", false, /*moving=*/false);
  auto host = startAudioHost(opus ? std::vector<std::string>{"--opus"} : std::vector<std::string>{});
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  TonePlayer tone(hostSound.server(), kHostTone, 0.5f);
  SourceRecorder clientOutput(clientSound.server(), kMonitor, 2);

  auto client = startAudioClient(ports);
  EXPECT_TRUE(host->waitForLine(Stream::out, R"(streaming H264 yuv420 sdr8 1280x720 @30fps audio=true from display \d+)",
                                kLineLimit))
      << logs(*host);
  EXPECT_TRUE(hears(clientOutput, kHostTone)) << levels(clientOutput) << logs(*client) << logs(*host);
  // Once it plays, it plays on. A machine whose cores are all busy makes gaps of its own (in the test's tone
  // player and sound servers as much as in the programs), in a second here and there: of the next few
  // seconds, one holds the tone with no more than the odd short gap. Playback that stops as it starts, or
  // that stutters all along, leaves none.
  std::string quietPerSecond;
  bool steady = false;
  for (int second = 0; second < kSteadySeconds && !steady; ++second) {
    const auto samples = nextSecond(clientOutput);
    const std::size_t quiet = quietBlocks(samples);
    quietPerSecond += (second == 0 ? "" : ", ") + std::to_string(quiet);
    steady = quiet <= kGapAllowance && testing::holdsTone(samples, kHostTone, kRate, kMinimumLevel);
  }
  std::printf("quiet 10 ms blocks in each second until a steady one: %s\n", quietPerSecond.c_str());
  EXPECT_TRUE(steady) << "quiet 10 ms blocks in each second: " << quietPerSecond << "\n"
                      << levels(clientOutput) << logs(*client) << logs(*host);

  // The last viewer gone, the host stops capturing its sound.
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_TRUE(eventually([&] { return !contains(hostSound.recordStreams(), kCaptureStream); }))
      << joined(hostSound.recordStreams()) << logs(*host);
  EXPECT_FALSE(contains(clientSound.playbackStreams(), kPlaybackStream)) << joined(clientSound.playbackStreams());
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PacedSystemAudioProgramsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "opus" : "aac"; });

TEST_F(AudioProgramsTest, WithoutAudioOnTheClientTheHostCapturesNoSound) {
  showPattern("bars", false, /*moving=*/false);
  auto host = startAudioHost();
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  TonePlayer tone(hostSound.server(), kHostTone, 0.5f);
  auto client = startAudioClient(ports, {"--no-audio"});
  ASSERT_TRUE(host->waitForLine(
      Stream::out, R"(streaming H264 yuv420 sdr8 1280x720 @30fps audio=false from display \d+)", kLineLimit))
      << logs(*host);
  ASSERT_TRUE(waitForBars().matches) << logs(*client);
  // The stream started without sound: nothing records the host's output, nothing plays on the client's.
  EXPECT_FALSE(contains(hostSound.recordStreams(), kCaptureStream)) << joined(hostSound.recordStreams());
  EXPECT_FALSE(contains(clientSound.playbackStreams(), kPlaybackStream)) << joined(clientSound.playbackStreams());
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

// How the media travel between the two programs.
struct MediaPath {
  const char* name;
  std::vector<std::string> proxy;  // the UDP proxy's arguments; none: no proxy
};

void PrintTo(const MediaPath& path, std::ostream* out) { *out << path.name; }

class BothWaysProgramsTest : public AudioProgramsTest, public ::testing::WithParamInterface<MediaPath> {};

// Both ways at once: the host's tone on the client's output, and the client's microphone (its output's
// monitor, so it hears both tones) on the host's virtual microphone.
TEST_P(BothWaysProgramsTest, BothWaysAtOnceAndNothingLeftOpenWhenEitherSideEnds) {
  const MediaPath& path = GetParam();
  showPattern("bars", false, /*moving=*/false);
  const auto modulesBefore = hostSound.modules();
  auto host = startAudioHost({"--opus"});
  Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  std::unique_ptr<ProgramProcess> proxy;
  if (!path.proxy.empty()) {
    auto [started, port] = startProxy(ports.media, path.proxy);
    ASSERT_NE(port, 0);
    proxy = std::move(started);
    ports.media = port;
  }
  TonePlayer hostTone(hostSound.server(), kHostTone, 0.5f);
  TonePlayer voice(clientSound.server(), kVoiceTone, 0.5f);
  SourceRecorder clientOutput(clientSound.server(), kMonitor, 2);

  auto client = startAudioClient(ports, {}, /*microphone=*/true);
  if (path.proxy == std::vector<std::string>{"--drop-all"}) {
    EXPECT_TRUE(client->waitForLine(Stream::either, "no UDP media received within 2\\.5s — switching to encrypted TCP media fallback",
                                    kLineLimit))
        << logs(*client);
  }
  EXPECT_TRUE(hears(clientOutput, kHostTone)) << levels(clientOutput) << logs(*client) << logs(*host);
  // The host made its virtual microphone for the controller's voice; an application records from it.
  ASSERT_TRUE(eventually([&] { return contains(hostSound.sources(), kVirtualMicrophone); }))
      << joined(hostSound.sources()) << logs(*client) << logs(*host);
  {
    SourceRecorder hostMicrophone(hostSound.server(), kVirtualMicrophone);
    EXPECT_TRUE(hears(hostMicrophone, kVoiceTone)) << levels(hostMicrophone) << logs(*client) << logs(*host);
  }
  EXPECT_TRUE(contains(clientSound.recordStreams(), kMicrophoneStream)) << joined(clientSound.recordStreams());

  // The host goes: the client stops its microphone and its output falls silent while it waits to reconnect.
  EXPECT_EQ(host->stop(), 0) << logs(*host);
  EXPECT_TRUE(eventually([&] { return !contains(clientSound.recordStreams(), kMicrophoneStream); }))
      << joined(clientSound.recordStreams()) << logs(*client);
  voice.stop();
  EXPECT_TRUE(fallsSilent(clientOutput)) << logs(*client);
  // The host took its virtual microphone and its capture with it.
  EXPECT_TRUE(eventually([&] { return hostSound.modules() == modulesBefore; }))
      << joined(hostSound.modules()) << logs(*host);
  EXPECT_FALSE(contains(hostSound.recordStreams(), kCaptureStream)) << joined(hostSound.recordStreams());
  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_FALSE(contains(clientSound.playbackStreams(), kPlaybackStream)) << joined(clientSound.playbackStreams());
  if (proxy) EXPECT_EQ(proxy->stop(), 0) << logs(*proxy);
}

INSTANTIATE_TEST_SUITE_P(Paths, BothWaysProgramsTest,
                         ::testing::Values(MediaPath{"directUDP", {}},
                                           // The control channel's media tunnel carries both ways.
                                           MediaPath{"udpBlocked", {"--drop-all"}},
                                           MediaPath{"tenPercentLoss", {"--loss", "0.1", "--seed", "7"}}),
                         [](const auto& info) { return info.param.name; });

// The controller leaves: the host removes its virtual microphone at once, while it keeps running.
TEST_F(AudioProgramsTest, TheVirtualMicrophoneGoesWhenTheControllerLeaves) {
  showPattern("bars", false, /*moving=*/false);
  const auto modulesBefore = hostSound.modules();
  auto host = startAudioHost({"--no-audio"});
  const Ports ports = waitForPorts(*host);
  ASSERT_NE(ports.control, 0);
  TonePlayer voice(clientSound.server(), kVoiceTone, 0.5f);
  auto client = startAudioClient(ports, {}, /*microphone=*/true);
  ASSERT_TRUE(eventually([&] { return contains(hostSound.sources(), kVirtualMicrophone); }))
      << joined(hostSound.sources()) << logs(*client) << logs(*host);
  {
    SourceRecorder hostMicrophone(hostSound.server(), kVirtualMicrophone);
    EXPECT_TRUE(hears(hostMicrophone, kVoiceTone)) << levels(hostMicrophone) << logs(*client) << logs(*host);
  }

  EXPECT_EQ(client->stop(), 0) << logs(*client);
  EXPECT_TRUE(eventually([&] { return hostSound.modules() == modulesBefore; }))
      << joined(hostSound.modules()) << logs(*host);
  EXPECT_FALSE(contains(hostSound.sinks(), "kelvarin_virtual_mic")) << joined(hostSound.sinks());
  EXPECT_EQ(host->stop(), 0) << logs(*host);
}

}  // namespace
}  // namespace kelvarin::e2e
