// The playback, microphone and virtual-microphone back ends against a private PulseAudio server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "Audio/AudioTestSupport.h"
#include "AudioAnalysis.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/PulseAudioSink.h"
#include "KelvarinPlatform/Linux/PulseMicrophoneSource.h"
#include "PulseAudioServer.h"
#include "TonePlayer.h"

namespace kelvarin {
namespace {

using platform::AudioSampleBuffer;
using testing::eventually;
using testing::PulseAudioServer;


// A constructor exception becomes a recorded test failure and a null pointer. ADD_FAILURE is used
// because the fatal macros return from the function without a value, which does not compile here.
// Callers must therefore check the result with ASSERT_TRUE before they use it.
std::unique_ptr<PulseAudioServer> startServer() {
  try {
    return std::make_unique<PulseAudioServer>();
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
    return nullptr;
  }
}

// Takes the generated buffer's bytes and copies them into floats, the form that write() is given.
// The size comes from the byte count: 800 bytes give 200 floats, which is 100 frames of stereo.
// The amplitude is fixed at 0.5.
std::vector<float> tone(std::size_t frames, int channels, double frequency, std::uint64_t first) {
  const auto buffer = testing::toneBuffer(static_cast<int>(frames), channels, testing::kToneRate, frequency, 0.5f, first);
  std::vector<float> out(buffer.data.size() / sizeof(float));
  std::memcpy(out.data(), buffer.data.data(), buffer.data.size());
  return out;
}

TEST(PulseAudioSinkTest, PlaysWhatIsWrittenKeepingOnlyItsTargetInTheServer) {
  auto server = startServer();
  ASSERT_TRUE(server);
  // Records the monitor of the server's output, so the checks below judge what the server really
  // played and not what the sink says it sent.
  testing::SourceRecorder monitor(server->server(), std::string(PulseAudioServer::sinkName) + ".monitor");
  platform::PulseAudioSink sink(server->server());
  std::mutex handOverMutex;
  std::vector<platform::PulseAudioSink::HandOver> handOvers;
  // Set before open(), so that the first hand-over is seen too. The lock is needed because the
  // sink's thread appends here while the test reads the list.
  sink.onHandOver = [&](const platform::PulseAudioSink::HandOver& h) {
    std::lock_guard lock(handOverMutex);
    handOvers.push_back(h);
  };

  const auto devices = sink.outputDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], (platform::AudioOutputDevice{PulseAudioServer::sinkName, "Kelvarin-test-output", 2}));

  sink.open({.sampleRate = testing::kToneRate, .channels = 2, .targetLatencyMicros = 40'000});
  ASSERT_TRUE(sink.isOpen());
  // Two seconds at once: the server takes about its target, the rest waits in the sink where it can be
  // dropped.
  sink.write(tone(2 * testing::kToneRate, 2, 1000, 0));
  // The bounds sit around the two seconds just written: a little may have played already, and the
  // figure covers both the server's share and what waits in the sink.
  const auto queued = sink.queuedMicros();
  EXPECT_GT(queued, 1'800'000u);
  EXPECT_LT(queued, 2'100'000u);
  // Dropping 1.5 s of about 2 s leaves about 0.5 s, below the 0.6 s limit that follows.
  sink.discardOldest(1'500'000);
  EXPECT_LT(sink.queuedMicros(), 600'000u);
  ASSERT_TRUE(eventually([&] { return testing::holdsTone(monitor.tail(testing::kAnalysisWindow), 1000, testing::kToneRate, 0.4); }));
  // It plays out and the sink runs dry.
  ASSERT_TRUE(eventually([&] { return sink.queuedMicros() < 50'000; }));

  {
    std::lock_guard lock(handOverMutex);  // not held across calls into the sink: its thread takes it
    ASSERT_FALSE(handOvers.empty());
    // The first hand-over starts at frame 0; the discarded second and a half was never handed over.
    EXPECT_EQ(handOvers.front().firstFrame, 0u);
    // Only half a second of the two was left to play, so the frames handed over must add up to 0.5
    // s, give or take 0.05 s.
    std::uint64_t handed = 0;
    for (const auto& h : handOvers) handed += h.frames;
    EXPECT_NEAR(static_cast<double>(handed), 0.5 * testing::kToneRate, 0.05 * testing::kToneRate);
    // Frame numbers count discarded frames as well. Only about half a second was handed over, yet
    // the last piece starts beyond the 1.5 s mark, because dropping audio moves the position
    // forward.
    EXPECT_GT(handOvers.back().firstFrame, 1.5 * testing::kToneRate);
  }

  // Volume applies to what is handed over next.
  sink.setVolume(0);
  sink.write(tone(testing::kToneRate, 2, 1000, 0));
  ASSERT_TRUE(eventually([&] { return testing::rms(monitor.tail(testing::kAnalysisWindow)) < 1e-4; }));
  sink.close();
  EXPECT_FALSE(sink.isOpen());
  // Closing leaves nothing queued, even if part of the last second had not been played yet.
  EXPECT_EQ(sink.queuedMicros(), 0u);
}

TEST(PulseAudioSinkTest, MakesAVirtualMicrophoneThatRecordsWhatItPlaysAndRemovesIt) {
  auto server = startServer();
  ASSERT_TRUE(server);
  platform::PulseAudioSink sink(server->server());
  const platform::VirtualMicrophoneSpec spec{"test_virtual_out", "Test Virtual Out", "test_virtual_in", "Test Virtual In"};
  {
    // The returned object keeps the virtual device alive. The block around it ends that lifetime,
    // so that the checks after it can look for leftovers.
    auto device = sink.createVirtualMicrophone(spec);
    EXPECT_EQ(device->output().name, "test_virtual_out");
    const auto devices = sink.outputDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1].description, "Test Virtual Out");
    const auto sources = server->sources();
    EXPECT_NE(std::find(sources.begin(), sources.end(), "test_virtual_in"), sources.end());

    testing::SourceRecorder microphone(server->server(), "test_virtual_in");
    // Playback goes to the virtual output by name; without the device it would not be aimed at the
    // output that feeds the virtual microphone.
    sink.open({.sampleRate = testing::kToneRate, .channels = 1, .device = "test_virtual_out"});
    sink.write(tone(testing::kToneRate, 1, 440, 0));
    ASSERT_TRUE(eventually([&] { return testing::holdsTone(microphone.tail(testing::kAnalysisWindow), 440, testing::kToneRate, 0.4); }));
    // The playback ends before the block does, so the stream is gone when its output is removed.
    sink.close();
  }
  EXPECT_EQ(server->sinks(), std::vector<std::string>{PulseAudioServer::sinkName});
  const auto modules = server->modules();
  EXPECT_EQ(std::count(modules.begin(), modules.end(), "module-remap-source"), 0);
  // The one that remains belongs to the server's own output; a count of 2 would mean the virtual
  // output was left behind.
  EXPECT_EQ(std::count(modules.begin(), modules.end(), "module-null-sink"), 1);

  // Names that could smuggle module arguments are refused before they reach the server.
  EXPECT_THROW(sink.createVirtualMicrophone({"a b", "x", "c", "y"}), platform::AudioSinkError);
  // Spaces are accepted in a description, as "Test Virtual Out" above shows; this one also carries
  // a quote and an equals sign.
  EXPECT_THROW(sink.createVirtualMicrophone({"a", "x' sink_name=evil", "c", "y"}), platform::AudioSinkError);
}

TEST(PulseAudioSinkTest, WithoutAServerItFailsWithTheStep) {
  platform::PulseAudioSink sink("unix:/nonexistent/kelvarin/native");
  try {
    sink.open({});
    FAIL() << "opened without a server";
  } catch (const platform::AudioSinkError& error) {
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves the reason after it open.
    EXPECT_EQ(std::string(error.what()).rfind("pa_context_connect failed: ", 0), 0u) << error.what();
  }
  EXPECT_THROW(sink.outputDevices(), platform::AudioSinkError);
}

TEST(PulseMicrophoneSourceTest, RecordsTheDefaultSourceAsMonoAt48kHz) {
  auto server = startServer();
  ASSERT_TRUE(server);
  platform::PulseMicrophoneSource microphone(server->server());
  // The only input of the private server is the output's monitor: what is played is what is heard.
  const auto format = microphone.inputFormat();
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(*format, (platform::AudioFormat{platform::AudioSampleFormat::float32, 48000, 1}));

  DispatchQueue queue("test.microphone");
  std::mutex mutex;
  std::vector<AudioSampleBuffer> buffers;
  // 960 frames at 48 kHz are 20 ms of sound.
  auto stream = microphone.start({.format = *format, .voiceProcessing = false, .framesPerBuffer = 960}, queue,
                                 [&](AudioSampleBuffer buffer) {
                                   std::lock_guard lock(mutex);
                                   buffers.push_back(std::move(buffer));
                                 },
                                 [](std::string) {});
  testing::TonePlayer voice(server->server(), 440, 0.5f);
  // Joins the buffers and keeps the newest analysis window, so silence from before the player
  // started drops out as recording goes on. With one channel, the frame index is also the sample
  // index.
  auto recorded = [&] {
    std::lock_guard lock(mutex);
    std::vector<float> samples;
    for (const auto& b : buffers) {
      for (int i = 0; i < b.frameCount(); ++i) samples.push_back(b.sample(static_cast<std::size_t>(i)));
    }
    if (samples.size() > testing::kAnalysisWindow) samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(testing::kAnalysisWindow));
    return samples;
  };
  ASSERT_TRUE(eventually([&] { return testing::holdsTone(recorded(), 440, testing::kToneRate, 0.4); }));
  stream->stop();
  // Taken only after the last call to recorded(), which locks the same non-recursive mutex.
  std::lock_guard lock(mutex);
  for (const auto& b : buffers) {
    EXPECT_EQ(b.channels, 1);
    EXPECT_EQ(b.sampleRate, 48000);
    // The size asked for is not exact: up to 3840 frames, or 80 ms, are accepted.
    EXPECT_LE(b.frameCount(), 4 * 960) << "about the buffer size asked for";
  }
}

TEST(PulseMicrophoneSourceTest, VoiceProcessingNeedsTheFilterModules) {
  auto server = startServer();
  ASSERT_TRUE(server);
  platform::PulseMicrophoneSource microphone(server->server());
  try {
    microphone.checkVoiceProcessing();
    FAIL() << "a bare server has no echo canceller";
  } catch (const platform::AudioSourceError& error) {
    EXPECT_STREQ(error.what(), "the sound server has not loaded module-filter-heuristics and module-filter-apply");
  }
  server->loadModule("module-filter-heuristics", "");
  server->loadModule("module-filter-apply", "");
  // The same object passes once the modules are loaded, so the check has to ask the server again
  // and not keep its first answer.
  EXPECT_NO_THROW(microphone.checkVoiceProcessing());

  platform::PulseMicrophoneSource absent("unix:/nonexistent/kelvarin/native");
  // An unreachable server gives an empty format here, while the voice processing check throws.
  EXPECT_FALSE(absent.inputFormat().has_value());
  EXPECT_THROW(absent.checkVoiceProcessing(), platform::AudioSourceError);
}

// With the server's filter modules loaded, the microphone's recording and this program's playback ask for
// the same canceller and the server puts one between them.
TEST(PulseMicrophoneSourceTest, TheServersEchoCancellerPairsTheRecordingWithOurPlayback) {
  auto server = startServer();
  ASSERT_TRUE(server);
  server->loadModule("module-filter-heuristics", "");
  server->loadModule("module-filter-apply", "");
  server->loadModule("module-null-source", "source_name=test_microphone");  // a microphone of its own
  platform::PulseAudioSink sink(server->server());
  // Opened before the recording starts, and nothing is written to it: an open playback stream
  // marked as the reference is enough for this test.
  sink.open({.sampleRate = testing::kToneRate, .channels = 2, .echoCancellationReference = true});
  platform::PulseMicrophoneSource microphone(server->server());
  ASSERT_NO_THROW(microphone.checkVoiceProcessing());
  DispatchQueue queue("test.microphone");
  auto stream = microphone.start({.format = *microphone.inputFormat(), .voiceProcessing = true}, queue,
                                 [](AudioSampleBuffer) {}, [](std::string) {});
  // The test never loads this module itself, so its presence shows that the server added it for
  // the two streams. It is polled because it may appear some time after start() returns.
  EXPECT_TRUE(eventually([&] {
    const auto modules = server->modules();
    return std::find(modules.begin(), modules.end(), "module-echo-cancel") != modules.end();
  }));
  stream->stop();
  sink.close();
}

}  // namespace
}  // namespace kelvarin
