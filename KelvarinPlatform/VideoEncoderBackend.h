#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "KelvarinPlatform/PixelBuffer.h"
#include "KelvarinPlatform/VideoCodecKind.h"

namespace kelvarin::platform {

// The encoder settings a back end can be told about, each applied on its own so that a setting the
// encoder does not know can be reported and skipped rather than failing the whole encoder.
enum class VideoEncoderProperty {
  realTime,
  noFrameReordering,
  temporalCompression,
  profile,
  colorPrimaries,
  transferFunction,
  matrix,
  frameRate,
  maxKeyframeInterval,
  averageBitRate,
  dataRateLimits,
  speedOverQuality,
};

enum class VideoEncoderProfile { automatic, h264Main, h264High, hevcMain, hevcMain10, hevcMain444 };

// Everything one compressor is opened with.
struct VideoEncoderSettings {
  VideoCodecKind codec = VideoCodecKind::h264;
  int width = 0;
  int height = 0;
  PixelFormat sourceFormat = PixelFormat::NV12;  // what `submit` will be given (others are converted)
  bool tenBit = false;                           // encode 10-bit samples (HDR10)
  bool hdr10ColorTags = false;                   // BT.2020 primaries and matrix, PQ transfer in the stream
  VideoEncoderProfile profile = VideoEncoderProfile::automatic;
  int frameRate = 60;
  int maxKeyframeInterval = 600;  // frames
  std::int64_t averageBitRate = 0;
  std::int64_t dataRateLimitBytesPerSecond = 0;  // 0: no hard ceiling
  bool speedOverQuality = true;
  bool lowLatencyRateControl = false;
  bool hardwareAccelerated = false;  // try the machine's hardware encoder first
};

// One compressed picture as the encoder produced it: Annex-B NAL units (parameter sets in band before
// every key frame) for H.264 and HEVC, OBUs for AV1.
struct EncodedPacket {
  std::vector<std::uint8_t> data;
  bool isKeyframe = false;
  std::uint64_t presentationTimeMicros = 0;
  int width = 0;
  int height = 0;
};

// One open compressor. `submit` returns at once: frames are encoded on the back end's own thread, in
// order, and every packet goes to the `onPacket` given at open, on that thread.
class VideoEncoderBackend {
 public:
  virtual ~VideoEncoderBackend() = default;

  // Returns 0 when the frame was queued, else the encoder's status (closed, unusable buffer).
  virtual int submit(PixelBuffer frame, std::uint64_t presentationTimeMicros, bool forceKeyframe) = 0;
  // Applies a new average bitrate and data-rate ceiling (bytes per second) from the next frame on.
  // Returns 0 or the encoder's status.
  virtual int setBitrate(std::int64_t averageBitRate, std::int64_t dataRateLimitBytesPerSecond) = 0;
  // Whether `refine` can cap one picture's quantiser.
  virtual bool supportsRefinement() const = 0;
  // Encodes one extra (non-key) picture at a quantiser of at most `maxFrameQP`, after every frame submitted
  // before it, and returns once its packet has gone to `onPacket`. Returns 0 or the encoder's status.
  virtual int refine(PixelBuffer frame, std::uint64_t presentationTimeMicros, int maxFrameQP) = 0;
  // Encodes every frame still waiting, hands out their packets, and closes the compressor. Later
  // submissions are ignored. Safe to call twice.
  virtual void completeFramesAndClose() = 0;
};

// Makes compressors and says which codecs this machine encodes in real time.
class VideoEncoderFactory {
 public:
  // Status of a setting the encoder does not know (the property is skipped, the default stays).
  static constexpr int kPropertyUnsupported = -1414549496;  // the platform's "option not found"

  struct PropertyStatus {
    VideoEncoderProperty property;
    int status = 0;
  };
  struct Opened {
    int status = 0;  // 0, or why no compressor could be made
    std::unique_ptr<VideoEncoderBackend> backend;
    std::vector<PropertyStatus> properties;  // the settings that did not apply cleanly, in order
  };

  virtual ~VideoEncoderFactory() = default;
  virtual Opened open(const VideoEncoderSettings& settings, std::function<void(EncodedPacket)> onPacket) = 0;
  virtual bool encodesInRealTime(VideoCodecKind codec) = 0;
};

}  // namespace kelvarin::platform
