/*
 * Checks how a ReverseMicReceiver chooses an output device and plays microphone payloads into it,
 * using a fake sink. The device search is tested by itself on fixed lists. The other tests go
 * through configure(), which finds or makes a device and opens the sink, and enqueue(), whose
 * payloads are decoded and written. This work happens on a queue in call order, so a test waits
 * for a write, an open or a log line before it reads the sink.
 */
#include "KelvarinHostKit/ReverseMicReceiver.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Audio/AudioTestSupport.h"
#include "KelvarinPlatform/Fake/FakeAudioSink.h"
#include "KelvarinPlatform/Linux/LinuxAudioCodecFactory.h"

namespace kelvarin {
namespace {

using platform::AudioOutputDevice;
using testing::eventually;
using testing::pcmBlock;

// The bitrate is that of raw samples: 48,000 × 16 bits × 1 channel. A payload of 1,920 bytes is
// therefore 960 frames, or 20 ms.
const AudioConfig kMicConfig{.codec = AudioCodec::pcm16, .sampleRate = 48000, .channels = 1, .bitrate = 768000};

TEST(ReverseMicDeviceSearchTest, TheFirstVirtualOutputInTheServersOrderWins) {
  struct Case {
    const char* what;
    // Each entry gives the server's name, the description and the number of output channels; zero
    // channels means the device cannot be played to.
    std::vector<AudioOutputDevice> devices;
    std::optional<std::string> expected;  // description of the chosen device
  };
  const std::vector<Case> cases = {
      {"order of the list, not of the words",
       {{"builtin", "Built-in Speakers", 2}, {"bh", "BlackHole 2ch", 2}, {"vbc", "VB-Cable", 2}},
       "BlackHole 2ch"},
      {"a device named only virtual, listed first, wins",
       {{"cable", "My Virtual Cable", 2}, {"bh", "BlackHole 16ch", 16}},
       "My Virtual Cable"},
      {"a match without output is skipped",
       {{"lb", "Loopback Audio", 0}, {"sf", "Soundflower (2ch)", 2}},
       "Soundflower (2ch)"},
      {"the server's name counts too", {{"alsa_output.loopback.0", "Speakers", 2}}, "Speakers"},
      {"matching ignores case", {{"x", "VIRTUAL mic", 2}}, "VIRTUAL mic"},
      {"no match", {{"builtin", "Built-in Speakers", 2}, {"hdmi", "HDMI", 8}}, std::nullopt},
      {"no devices", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found = ReverseMicReceiver::findVirtualAudioOutputDevice(c.devices);
    // Both must agree on whether there is a match, which also makes it valid to dereference the
    // expected description below.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->description, *c.expected);
    }
  }
}

class ReverseMicReceiverTest : public ::testing::Test {
 protected:
  // Waits for at least this many writes. A test that must rule out extra ones compares the exact
  // count afterwards.
  void awaitWrites(std::size_t count) {
    ASSERT_TRUE(eventually([&] { return sink->writeCount() >= count; })) << sink->writeCount() << " writes";
  }

  platform::LinuxAudioDecoderFactory decoders;
  std::shared_ptr<platform::FakeAudioSink> sink = std::make_shared<platform::FakeAudioSink>();
  testing::LogRecorder log;
  // Declared last, so the fixture lets go of the receiver before the log, sink and decoders it
  // works with.
  std::shared_ptr<ReverseMicReceiver> receiver = std::make_shared<ReverseMicReceiver>(decoders, sink);
};

TEST_F(ReverseMicReceiverTest, PlaysIntoTheVirtualDeviceItFinds) {
  sink->setOutputDevices({{"speakers", "Built-in Speakers", 2}, {"blackhole_2ch", "BlackHole 2ch", 2}});
  EXPECT_EQ(receiver->routedDeviceName(), "Default Output");
  receiver->enqueue(pcmBlock(1920, 100));  // before any configuration: dropped
  receiver->configure(kMicConfig);
  receiver->enqueue(pcmBlock(1920, 200));
  awaitWrites(1);
  // Payloads are handled in call order, so by the time the second is written the first has been
  // dealt with; a count of one proves it was dropped and not kept for later.
  EXPECT_EQ(sink->writeCount(), 1u);
  EXPECT_FLOAT_EQ(sink->written().front(), 200.0f / 32768.0f);
  ASSERT_EQ(sink->opens().size(), 1u);
  EXPECT_EQ(sink->opens()[0].spec.device, "blackhole_2ch");
  // The stream follows the configuration's single channel, not the two channels of the device.
  EXPECT_EQ(sink->opens()[0].spec.channels, 1);
  EXPECT_EQ(receiver->routedDeviceName(), "BlackHole 2ch");
  EXPECT_EQ(log.count("reverse mic routed to virtual audio device: BlackHole 2ch"), 1);
  EXPECT_EQ(log.count("reverse mic receiver ready: pcm16 48000Hz 1ch -> BlackHole 2ch"), 1);
  EXPECT_TRUE(sink->virtualMicrophones().empty()) << "one exists already";

  // The controller re-announces its configuration at every microphone start: playback goes on.
  receiver->configure(kMicConfig);
  receiver->enqueue(pcmBlock(1920, 300));
  awaitWrites(2);
  // An identical configuration while playing must not reopen the sink, which would discard the
  // audio still waiting in it.
  EXPECT_EQ(sink->opens().size(), 1u);
  for (const auto& entry : log.entries()) {
    EXPECT_EQ(entry.subsystem, "com.kelvarin.host");
    EXPECT_EQ(entry.category, "reverse-mic");
  }
}

TEST_F(ReverseMicReceiverTest, MakesAVirtualMicrophoneForAsLongAsPlaybackRuns) {
  sink->setOutputDevices({{"speakers", "Built-in Speakers", 2}});
  receiver->configure(kMicConfig);
  receiver->enqueue(pcmBlock(1920, 100));
  awaitWrites(1);
  ASSERT_EQ(sink->virtualMicrophones().size(), 1u);
  const auto made = sink->virtualMicrophones()[0];
  EXPECT_EQ(made.outputDescription, "Kelvarin Virtual Microphone");
  EXPECT_EQ(made.inputDescription, "Kelvarin Microphone");
  // Playback is addressed by the server's name for the device, while routedDeviceName() reports
  // its description.
  EXPECT_EQ(sink->opens().back().spec.device, made.outputName);
  EXPECT_EQ(receiver->routedDeviceName(), "Kelvarin Virtual Microphone");

  // Another configuration restarts playback but keeps the device applications may be recording from.
  AudioConfig opus{.codec = AudioCodec::opus, .sampleRate = 48000, .channels = 1, .bitrate = 32000};
  receiver->configure(opus);
  // The second open marks the end of the restart; checking the devices earlier could pass before
  // the new configuration was applied.
  ASSERT_TRUE(eventually([&] { return sink->opens().size() == 2; }));
  EXPECT_EQ(sink->virtualMicrophones().size(), 1u);
  EXPECT_EQ(sink->opens().back().spec.device, made.outputName);

  receiver->stop();
  ASSERT_TRUE(eventually([&] { return sink->virtualMicrophones().empty(); }));
  // Checked without a wait, so it holds only if the output is closed before the virtual device is
  // removed.
  EXPECT_FALSE(sink->isOpen());
  EXPECT_EQ(receiver->routedDeviceName(), "Kelvarin Virtual Microphone");  // stopping does not re-route

  receiver->configure(kMicConfig);  // playback again: the device comes back
  // Both conditions are needed: the device is made before the sink is opened on it, so its
  // presence alone does not show that playback runs.
  ASSERT_TRUE(eventually([&] { return sink->virtualMicrophones().size() == 1 && sink->isOpen(); }));
  receiver.reset();  // and goes with the receiver (once work it already queued has let go of it)
  EXPECT_TRUE(eventually([&] { return sink->virtualMicrophones().empty(); }));
  EXPECT_TRUE(eventually([&] { return !sink->isOpen(); }));
}

TEST_F(ReverseMicReceiverTest, WithoutAnyVirtualDeviceTheDefaultOutputPlays) {
  sink->setOutputDevices({{"speakers", "Built-in Speakers", 2}});
  // The list offers no virtual device and making one fails too, which leaves only the default
  // output.
  sink->failVirtualMicrophone("pa_context_load_module failed: module-null-sink: Access denied");
  receiver->configure(kMicConfig);
  receiver->enqueue(pcmBlock(1920, 100));
  awaitWrites(1);
  // No device name in the spec stands for the default output.
  EXPECT_EQ(sink->opens().back().spec.device, std::nullopt);
  EXPECT_EQ(receiver->routedDeviceName(), "Default Output");
  // The write awaited above comes after the whole set-up, so its log lines can be counted without
  // another wait.
  EXPECT_EQ(log.count("virtual microphone unavailable, playing to the default output: pa_context_load_module failed: "
                      "module-null-sink: Access denied"),
            1);
  EXPECT_EQ(log.count("reverse mic receiver ready: pcm16 48000Hz 1ch -> Default Output"), 1);
}

TEST_F(ReverseMicReceiverTest, FailuresLeaveItStoppedAndAnyLaterConfigurationTriesAgain) {
  sink->setOutputDevices({{"bh", "BlackHole 2ch", 2}});
  AudioConfig badRate = kMicConfig;
  // Infinity is a valid double but no usable sample rate, so the set-up fails at the output
  // format, before any decoder is made.
  badRate.sampleRate = std::numeric_limits<double>::infinity();
  receiver->configure(badRate);
  AudioConfig badCookie{.codec = AudioCodec::aacLC, .sampleRate = 48000, .channels = 1, .bitrate = 32000};
  badCookie.magicCookie = Bytes{0x03, 0x01};
  receiver->configure(badCookie);
  ASSERT_TRUE(eventually([&] { return log.count("failed to create reverse mic converter for aacLC") == 1; }));
  // This configuration was given before the one with the bad cookie, so its failure is already
  // logged once the other's is.
  EXPECT_EQ(log.count("failed to create reverse mic output format for pcm16"), 1);

  sink->failOpen("pa_stream_connect_playback failed: No such entity");
  receiver->configure(kMicConfig);
  // The wait must come before failOpen(std::nullopt): that call acts on the sink at once, while
  // the configuration is applied on the queue and might otherwise find the sink working again.
  ASSERT_TRUE(eventually([&] {
    return log.count("reverse mic engine start failed: pa_stream_connect_playback failed: No such entity") == 1;
  }));
  receiver->enqueue(pcmBlock(1920, 100));
  sink->failOpen(std::nullopt);
  // The same configuration as the failed one is not skipped as a repeat, because nothing is
  // playing.
  receiver->configure(kMicConfig);
  receiver->enqueue(pcmBlock(1920, 400));
  awaitWrites(1);
  // The payload of 100s fell between the failure and the retry and was dropped; the only write is
  // the one of 400s.
  EXPECT_EQ(sink->writeCount(), 1u);
  EXPECT_FLOAT_EQ(sink->written().front(), 400.0f / 32768.0f);
}

TEST_F(ReverseMicReceiverTest, QueuedPlaybackIsCappedByDroppingTheOldest) {
  sink->setOutputDevices({{"bh", "BlackHole 2ch", 2}});
  receiver->configure(kMicConfig);
  // Thirty blocks of 20 ms make 600 ms of sound, and the fake plays nothing until asked. Each
  // block holds its own value, from 100 to 3000, so the samples show which blocks survive.
  for (int i = 1; i <= 30; ++i) receiver->enqueue(pcmBlock(1920, static_cast<std::int16_t>(i * 100)));
  awaitWrites(30);
  const std::size_t capFrames = ReverseMicReceiver::maximumQueuedMicros * 48000 / 1'000'000;
  // The oldest are dropped just after the last write.
  ASSERT_TRUE(eventually([&] { return sink->waitingFrames() == capFrames; })) << sink->waitingFrames() << " frames";
  const auto waiting = sink->play(capFrames);
  // Twenty blocks were dropped from the front: the 9,600 frames left are blocks 21 to 30, which is
  // 200 ms.
  EXPECT_FLOAT_EQ(waiting.front(), 2100.0f / 32768.0f);
  EXPECT_FLOAT_EQ(waiting.back(), 3000.0f / 32768.0f);
}

}  // namespace
}  // namespace kelvarin
