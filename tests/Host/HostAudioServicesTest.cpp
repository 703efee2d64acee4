// The host's audio services as the agent drives them: the codec the agent asks for is the one opened, the
// configuration comes before the first packet and again after a reset, and every packet reaches the agent
// with its time.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "KelvarinHost/HostAudioServices.h"

namespace kelvarin {
namespace {

// Opens an encoder that writes one 3-byte packet per call, and remembers what it was asked for.
class RecordingEncoders final : public platform::AudioEncoderFactory {
 public:
  std::unique_ptr<platform::AudioEncoderBackend> open(const platform::AudioEncoderSettings& settings) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(settings.codec);
    struct Backend final : platform::AudioEncoderBackend {
      std::vector<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t>) override { return {{1, 2, 3}}; }
      std::vector<std::uint8_t> magicCookie() const override { return {}; }
    };
    return std::make_unique<Backend>();
  }
  std::vector<platform::AudioCodecKind> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::AudioCodecKind> opened_;
};

platform::AudioSampleBuffer silence(int frames) {
  return {.format = platform::AudioSampleFormat::float32,
          .sampleRate = 48000,
          .channels = 2,
          .presentationTimeMicros = 1000,
          .data = std::vector<std::uint8_t>(static_cast<std::size_t>(frames) * 2 * sizeof(float))};
}

TEST(HostAudioServicesTest, TheEncoderOpensTheAskedCodecAndAnnouncesItBeforeEachRunOfPackets) {
  const auto encoders = std::make_shared<RecordingEncoders>();
  const auto service = makeAudioEncoderService(encoders);
  std::vector<std::string> events;
  service->onAudioConfig = [&](const AudioConfig& config) { events.push_back("config " + std::string(toString(config.codec))); };
  service->onEncodedAudio = [&](const AudioEncoderService::EncodedAudioFrame& frame) {
    events.push_back("packet " + std::to_string(frame.data.size()) + (frame.presentationTimeMicros > 0 ? " timed" : ""));
  };

  EXPECT_EQ(service->preferredCodec(), AudioCodec::aacLC);  // until the agent asks for Opus
  service->setPreferredCodec(AudioCodec::opus);
  EXPECT_EQ(service->preferredCodec(), AudioCodec::opus);
  service->encode(silence(960));
  service->encode(silence(960));
  service->reset();
  service->encode(silence(960));

  EXPECT_EQ(encoders->opened(), (std::vector{platform::AudioCodecKind::opus, platform::AudioCodecKind::opus}));
  EXPECT_EQ(events, (std::vector<std::string>{"config opus", "packet 3 timed", "packet 3 timed", "config opus",
                                              "packet 3 timed"}));
}

}  // namespace
}  // namespace kelvarin
