#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinCore/LogRateLimiter.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/PixelBuffer.h"
#include "KelvarinPlatform/VideoDecoderBackend.h"
#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/VideoConfig.h"

namespace kelvarin {

// Decodes the host's H.264, HEVC or AV1 stream into pictures for the renderer. Refuses delta frames
// until it has seen a key frame, and after six decoder failures in a row rebuilds itself on the other
// decoder (primary ⇄ software fallback). Must be owned by a std::shared_ptr (decoder threads and the
// fallback queue hold it weakly).
class VideoDecoder : public std::enable_shared_from_this<VideoDecoder> {
 public:
  struct DecodedFrame {
    platform::PixelBuffer pixelBuffer;
    std::uint64_t presentationTimeMicros = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double decodeDurationMillis = 0;
  };

  class DecoderError : public std::exception {
   public:
    enum class Case { formatDescription, sessionCreation, decode, blockBuffer, awaitingKeyframe };
    static DecoderError formatDescription(std::int32_t status);
    static DecoderError sessionCreation(std::int32_t status);
    static DecoderError decode(std::int32_t status);
    static DecoderError blockBuffer(std::int32_t status);
    static DecoderError awaitingKeyframe();

    Case errorCase() const { return case_; }
    std::int32_t status() const { return status_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    DecoderError(Case c, std::int32_t status, std::string description)
        : case_(c), status_(status), description_(std::move(description)) {}
    Case case_;
    std::int32_t status_;
    std::string description_;
  };

  // Failures that point at the decoder itself; six in a row switch to the other decoder.
  static constexpr std::array<std::int32_t, 3> fallbackWorthyStatuses = {
      platform::VideoDecodeStatus::unsupportedData, platform::VideoDecodeStatus::malfunction,
      platform::VideoDecodeStatus::notReady};
  static constexpr int kMaxConsecutiveDecodeErrors = 5;  // the sixth in a row switches
  // Largest picture side a peer may configure.
  static constexpr std::int64_t kMaxDimension = 16'384;
  // Smallest AV1 picture side the decoder is configured with.
  static constexpr std::int64_t kMinAv1Dimension = 16;
  // Status of a configuration that cannot describe a stream (bad sizes, parameter sets or length field).
  static constexpr std::int32_t kInvalidConfigurationStatus = -12710;

  explicit VideoDecoder(platform::VideoDecoderFactory& factory, const Clock& clock = MonotonicClock::shared());
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Codecs this machine decodes, in the order av1, h265, h264 (h264 always).
  static std::vector<VideoCodec> supportedCodecs(platform::VideoDecoderFactory& factory);
  static bool supportsHDR10(platform::VideoDecoderFactory& factory);

  bool isConfigured() const;
  VideoCodec codec() const;
  VideoColorMode colorMode() const;
  VideoDynamicRange dynamicRange() const;
  bool isUsingSoftwareFallback() const;
  // Whether the decoder a configuration asks for first (not the fallback) decodes on hardware. Where it
  // runs on the processor too, a switch to the fallback is no switch "to software".
  bool primaryDecodesOnHardware() const;
  // Whether the pictures are decoded on the CPU: the software fallback, or a primary decoder that found no
  // hardware to decode on.
  bool isDecodingInSoftware() const;

  void configure(const VideoConfig& config, bool forceSoftware);
  // Whether a decoder is open for exactly this configuration (on whichever decoder it runs now).
  bool isConfiguredFor(const VideoConfig& config) const;
  // Queues one complete frame; the picture arrives through onDecodedFrame.
  void decode(ByteView payload, std::uint64_t presentationTimeMicros, bool isKeyframe);
  void resynchronize();
  // Waits until every frame in flight has been decoded and delivered.
  void flush();

  // Set these before the first configure(). Pictures and decode failures arrive on the decoder's thread.
  std::function<void(const DecodedFrame&)> onDecodedFrame;
  std::function<void(ByteView sample)> onEncodedSampleBuffer;  // the Annex-B/OBU sample about to be decoded
  std::function<void(std::int32_t status)> onDecodeError;
  std::function<void(bool usingSoftware)> onFallbackStateChanged;

 private:
  struct Session {
    std::shared_ptr<platform::VideoDecoderBackend> backend;
    std::uint64_t generation = 0;
  };

  void recordDecodeFailure(std::int32_t status);
  // Starts the switch to the other decoder when enough failures in a row call for it and none is under
  // way. Takes the held state lock and releases it.
  void scheduleFallbackIfDue(std::unique_lock<std::mutex>& guard);
  void handlePicture(std::uint64_t generation, platform::DecodedPicture picture);
  void handleFailure(std::uint64_t generation, std::int32_t status);

  mutable std::mutex stateLock_;
  platform::VideoDecoderFactory& factory_;
  const Clock& clock_;
  Session session_;
  std::uint64_t nextGeneration_ = 1;
  std::optional<VideoConfig> lastConfig_;
  VideoCodec activeCodec_ = VideoCodec::h264;
  VideoColorMode activeColorMode_ = VideoColorMode::yuv420;
  VideoDynamicRange activeDynamicRange_ = VideoDynamicRange::sdr8;
  std::int32_t nalUnitHeaderLength_ = 4;
  int consecutiveDecodeErrors_ = 0;
  bool awaitingKeyframe_ = true;
  bool fallbackScheduled_ = false;
  bool isUsingSoftwareFallback_ = false;
  bool primaryOnHardware_ = false;
  std::string activeEngine_;  // where the current decoder decodes, as its back end names it
  // The peer decides how often the decoder is set up, fails to decode or switches decoders: of the lines
  // each of these writes, the first few of a kind per interval go to the system log and the rest are counted
  // in the next one.
  LogRateLimiter setUpLines_;
  DispatchQueue fallbackQueue_{"com.kelvarin.decoder.fallback"};
};

}  // namespace kelvarin
