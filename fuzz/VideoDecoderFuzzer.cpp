// The client's video decoder fed with what a peer controls: the codec configuration (sizes, length-field
// size, parameter sets or the av1C record, colour mode and range) and the frames after it, with key
// frames, resynchronisation, reconfiguration, decoder failures and refused openings interleaved. The
// back end is a scripted one: the target is our configuration and sample handling, not the codec
// library. Failures must arrive as the decoder's own errors, and each sample handed to the back end must
// be exactly the one the decoder announced.
//
// One decoder serves many inputs (a decoder has a thread of its own, and making one per input would
// cost more than the input); each input starts by configuring it afresh, which resets all it keeps per
// stream. Scripted failures are never of the kinds that switch to the other decoder, whose switch runs on
// that thread and would carry over into the next input.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "KelvarinCore/VideoDecoder.h"
#include "KelvarinPlatform/Fake/ManualClock.h"

namespace {

using namespace kelvarin;

// Stops the run, naming the check, so libFuzzer saves the input.
void fail(const char* check, int line) {
  std::fprintf(stderr, "check failed at line %d: %s\n", line, check);
  std::abort();
}
#define require(condition) ((condition) ? void() : fail(#condition, __LINE__))

// What the next openings and decodes do, as the input says.
struct Script {
  std::deque<int> opens;  // statuses of open(): 0 opens
  enum class Outcome { picture, failure, rejected, nothing };
  std::deque<Outcome> outcomes;
  Bytes announced;  // by the decoder, just before it hands a sample over
  Bytes handed;     // received by the back end
  int handedCount = 0;
};

class ScriptedBackend final : public platform::VideoDecoderBackend {
 public:
  ScriptedBackend(Script& script, platform::VideoDecoderSettings settings, platform::VideoDecoderFactory::Callbacks callbacks)
      : script_(script), settings_(std::move(settings)), callbacks_(std::move(callbacks)) {}

  int decode(std::vector<std::uint8_t> frame, std::uint64_t pts, std::uint64_t submittedAt) override {
    script_.handed = Bytes(frame.begin(), frame.end());
    ++script_.handedCount;
    Script::Outcome outcome = Script::Outcome::picture;
    if (!script_.outcomes.empty()) {
      outcome = script_.outcomes.front();
      script_.outcomes.pop_front();
    }
    switch (outcome) {
      case Script::Outcome::rejected: return platform::VideoDecodeStatus::badData;
      case Script::Outcome::failure: callbacks_.onFailure(platform::VideoDecodeStatus::badData); return 0;
      case Script::Outcome::nothing: return 0;
      case Script::Outcome::picture: break;
    }
    // Pictures are only as large as a small stream's.
    const int width = std::clamp(settings_.width, 2, 256);
    const int height = std::clamp(settings_.height, 2, 256);
    callbacks_.onPicture({platform::PixelBuffer::allocate(settings_.outputFormat, width, height), pts, submittedAt});
    return 0;
  }
  void waitForPendingFrames() override {}
  std::string engine() const override { return "cpu"; }

 private:
  Script& script_;
  platform::VideoDecoderSettings settings_;
  platform::VideoDecoderFactory::Callbacks callbacks_;
};

class ScriptedFactory final : public platform::VideoDecoderFactory {
 public:
  Script script;

  Opened open(const platform::VideoDecoderSettings& settings, Callbacks callbacks) override {
    int status = 0;
    if (!script.opens.empty()) {
      status = script.opens.front();
      script.opens.pop_front();
    }
    if (status != 0) return {status, nullptr};
    return {0, std::make_unique<ScriptedBackend>(script, settings, std::move(callbacks))};
  }
  bool decodes(platform::VideoCodecKind) override { return true; }
};

// A NAL unit of the given type or of any type, without start code.
Bytes parameterSet(FuzzedDataProvider& in) {
  static constexpr std::uint8_t kHeaders[] = {0x67, 0x68, 0x40, 0x42, 0x44, 0x06};
  Bytes set;
  set.push_back(in.ConsumeBool() ? kHeaders[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kHeaders - 1)]
                                 : in.ConsumeIntegral<std::uint8_t>());
  const Bytes rest = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 48));
  set.insert(set.end(), rest.begin(), rest.end());
  return set;
}

VideoConfig configOf(FuzzedDataProvider& in) {
  VideoConfig config;
  config.codec = static_cast<VideoCodec>(in.ConsumeIntegralInRange(0, 2));
  const bool ordinary = in.ConsumeBool();
  config.width = ordinary ? in.ConsumeIntegralInRange<std::int64_t>(0, 256) : in.ConsumeIntegral<std::int64_t>();
  config.height = ordinary ? in.ConsumeIntegralInRange<std::int64_t>(0, 256) : in.ConsumeIntegral<std::int64_t>();
  config.nalUnitHeaderLength = in.ConsumeBool() ? 4 : in.ConsumeIntegralInRange<std::int32_t>(-1, 5);
  const int sets = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < sets; ++i) config.parameterSets.push_back(parameterSet(in));
  config.frameRate = in.ConsumeIntegral<std::int64_t>();
  if (in.ConsumeBool()) config.colorMode = static_cast<VideoColorMode>(in.ConsumeIntegralInRange(0, 1));
  if (in.ConsumeBool()) config.dynamicRange = static_cast<VideoDynamicRange>(in.ConsumeIntegralInRange(0, 1));
  return config;
}

// One frame as the host sends it: length-prefixed NAL units (or OBUs), mostly well formed.
Bytes frameOf(FuzzedDataProvider& in, int lengthField) {
  if (in.ConsumeBool()) return in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 256));
  Bytes frame;
  const int units = in.ConsumeIntegralInRange(1, 4);
  for (int u = 0; u < units; ++u) {
    const Bytes unit = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
    const int field = lengthField == 1 || lengthField == 2 ? lengthField : 4;
    for (int b = field - 1; b >= 0; --b) frame.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * b)));
    frame.insert(frame.end(), unit.begin(), unit.end());
  }
  return frame;
}


// A valid H.264 configuration: every input starts from it.
VideoConfig baseline() {
  VideoConfig config;
  config.codec = VideoCodec::h264;
  config.width = 64;
  config.height = 64;
  config.nalUnitHeaderLength = 4;
  config.parameterSets = {Bytes{0x67, 0x42, 0x00, 0x1E}, Bytes{0x68, 0xCE, 0x38, 0x80}};
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScriptedFactory factory;
  static ManualClock clock;
  static std::shared_ptr<VideoDecoder> decoder = [] {
    auto made = std::make_shared<VideoDecoder>(factory, clock);
    made->onEncodedSampleBuffer = [](ByteView sample) { factory.script.announced.assign(sample.begin(), sample.end()); };
    made->onDecodedFrame = [](const VideoDecoder::DecodedFrame& frame) { require(frame.width > 0 && frame.height > 0); };
    return made;
  }();

  FuzzedDataProvider in(data, size);
  Script& script = factory.script;
  script = {};
  decoder->configure(baseline(), false);

  int lengthField = 4;
  for (int step = 0; step < 32 && in.remaining_bytes() > 0; ++step) {
    clock.advance(in.ConsumeIntegralInRange<std::uint64_t>(0, 50'000));
    switch (in.ConsumeIntegralInRange(0, 8)) {
      case 0: {
        const VideoConfig config = configOf(in);
        for (int i = in.ConsumeIntegralInRange(0, 2); i > 0; --i) script.opens.push_back(in.ConsumeBool() ? 0 : -12903);
        try {
          decoder->configure(config, in.ConsumeBool());
          lengthField = config.nalUnitHeaderLength;
          require(decoder->isConfigured() && decoder->codec() == config.codec);
        } catch (const VideoDecoder::DecoderError& error) {
          require(error.errorCase() == VideoDecoder::DecoderError::Case::formatDescription ||
                  error.errorCase() == VideoDecoder::DecoderError::Case::sessionCreation);
        }
        break;
      }
      case 1: decoder->resynchronize(); break;
      case 2: decoder->flush(); break;
      case 3:
        script.outcomes.push_back(static_cast<Script::Outcome>(in.ConsumeIntegralInRange(0, 3)));
        break;
      default: {
        const Bytes frame = frameOf(in, lengthField);
        const int handedBefore = script.handedCount;
        try {
          decoder->decode(frame, in.ConsumeIntegral<std::uint64_t>(), in.ConsumeBool());
        } catch (const VideoDecoder::DecoderError&) {
        }
        require(script.handedCount - handedBefore <= 1);
        if (script.handedCount != handedBefore) require(script.handed == script.announced);
        break;
      }
    }
  }
  decoder->flush();
  return 0;
}
