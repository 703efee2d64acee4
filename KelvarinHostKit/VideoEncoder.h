#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/PixelBuffer.h"
#include "KelvarinPlatform/VideoEncoderBackend.h"
#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/VideoCodec.h"
#include "KelvarinProtocol/VideoColorMode.h"
#include "KelvarinProtocol/VideoDynamicRange.h"

namespace kelvarin {

// Turns the captured frames of one stream into H.264, HEVC or AV1 for the wire: real-time settings,
// a key frame first and on request, parameter sets with every key frame, live bitrate changes,
// size changes by rebuilding, and one sharpened picture of a still screen on demand.
// Must be owned by a std::shared_ptr (the encoder's output thread holds it weakly).
class VideoEncoder : public std::enable_shared_from_this<VideoEncoder> {
 public:
  struct Configuration {
    VideoCodec codec = VideoCodec::h264;
    VideoColorMode colorMode = VideoColorMode::yuv420;
    VideoDynamicRange dynamicRange = VideoDynamicRange::sdr8;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t frameRate = 0;
    std::int64_t bitrate = 0;
    double keyframeIntervalSeconds = 0;
    bool preferLowLatencyRateControl = false;
    bool requireHardware = false;

    bool operator==(const Configuration&) const = default;
  };

  // One compressed frame in the wire's sample layout: H.264/HEVC NAL units with 4-byte big-endian
  // lengths and no parameter sets; AV1 OBUs. `parameterSets` are bare NAL units in stream order, or for
  // AV1 one element holding the av1C record (possibly empty).
  struct EncodedFrame {
    Bytes data;
    VideoCodec codec = VideoCodec::h264;
    VideoColorMode colorMode = VideoColorMode::yuv420;
    VideoDynamicRange dynamicRange = VideoDynamicRange::sdr8;
    bool isKeyframe = false;
    std::uint64_t presentationTimeMicros = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<std::vector<Bytes>> parameterSets;
    double encodeDurationMillis = 0;
  };

  class EncoderError : public std::exception {
   public:
    enum class Case { sessionCreation, propertyFailure, unsupportedPixelBuffer };
    static EncoderError sessionCreation(std::int32_t status);
    static EncoderError propertyFailure(std::string key, std::int32_t status);
    static EncoderError unsupportedPixelBuffer();

    Case errorCase() const { return case_; }
    std::int32_t status() const { return status_; }
    const std::string& key() const { return key_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    EncoderError(Case c, std::string key, std::int32_t status, std::string description);
    Case case_;
    std::string key_;
    std::int32_t status_;
    std::string description_;
  };

  // The VideoToolbox-era cap that stays in force outside a refinement.
  static constexpr int kDefaultMaxFrameQP = 51;
  static constexpr std::int64_t kMinimumBitrate = 500'000;

  VideoEncoder(Configuration configuration, platform::VideoEncoderFactory& factory,
               const Clock& clock = MonotonicClock::shared());
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Codecs this machine encodes in real time, in the order av1, h265, h264 (h264 always).
  static std::vector<VideoCodec> supportedCodecs(platform::VideoEncoderFactory& factory);
  static bool supportsHDR10(platform::VideoEncoderFactory& factory);

  void start();
  void stop();
  // Submits one frame; returns at once. No effect without a running compressor.
  void encode(const platform::PixelBuffer& pixelBuffer, std::uint64_t presentationTimeMicros);
  void requestKeyframe();
  void updateBitrate(std::int64_t bitrate);
  void reconfigure(std::int64_t width, std::int64_t height, std::optional<std::int64_t> frameRate,
                   std::optional<std::int64_t> bitrate);
  // Whether the running encoder can cap one picture's quantiser (encodeRefinement does nothing otherwise).
  bool supportsRefinement() const;
  // Encodes one extra picture of a still screen at a quantiser of at most `maxFrameQP` and waits until it
  // has been handed to `onEncodedFrame`. Does nothing without a compressor or where the encoder cannot cap
  // one picture's quantiser.
  void encodeRefinement(const platform::PixelBuffer& pixelBuffer, std::uint64_t presentationTimeMicros,
                        int maxFrameQP);

  Configuration configuration() const;
  bool emittedParameterSets() const;
  bool isRunning() const;

  // Every compressed frame, on the encoder's output thread, never under the encoder's lock.
  // Set it before start().
  std::function<void(const EncodedFrame&)> onEncodedFrame;

  // The settings a configuration opens the compressor with (profile, key-frame interval, rate limits...).
  static platform::VideoEncoderSettings settingsFor(const Configuration& configuration);
  // Parameter sets of one compressed packet (nothing when an H.264/HEVC packet holds none).
  static std::optional<std::vector<Bytes>> parameterSets(VideoCodec codec, ByteView packet);

 private:
  void startLocked();
  platform::VideoEncoderFactory::Opened openCompressor(const platform::VideoEncoderSettings& settings);
  void handle(platform::EncodedPacket packet);

  mutable std::mutex lock_;
  platform::VideoEncoderFactory& factory_;
  const Clock& clock_;
  std::shared_ptr<platform::VideoEncoderBackend> session_;
  Configuration configuration_;
  bool emittedParameterSets_ = false;
  std::uint64_t frameCounter_ = 0;
  bool pendingKeyframe_ = false;
};

}  // namespace kelvarin
