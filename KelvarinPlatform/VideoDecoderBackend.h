#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KelvarinPlatform/PixelBuffer.h"
#include "KelvarinPlatform/VideoCodecKind.h"

namespace kelvarin::platform {

// Decoder statuses, in the numbering the decoder's failure accounting was written for.
struct VideoDecodeStatus {
  static constexpr int badData = -12909;           // malformed input: restart at the next key frame
  static constexpr int unsupportedData = -12910;   // the decoder cannot handle this stream
  static constexpr int malfunction = -12911;       // the decoder itself failed
  static constexpr int notReady = -12913;          // the decoding device is not usable right now
  // The decoder is too far behind to take another frame: it was dropped, so the stream must restart at
  // the next key frame. Not a fault of the decoder (our own number; the platform decoder never drops).
  static constexpr int behind = -12990;
};

struct VideoDecoderSettings {
  VideoCodecKind codec = VideoCodecKind::h264;
  // H.264/HEVC: the parameter sets as Annex-B; AV1: the av1C record (may be empty).
  std::vector<std::uint8_t> extradata;
  int width = 0;
  int height = 0;
  bool hdr10 = false;           // BT.2020 PQ stream
  bool software = false;        // the fallback decoder: CPU only, BGRA out
  PixelFormat outputFormat = PixelFormat::NV12;
};

struct DecodedPicture {
  PixelBuffer buffer;
  std::uint64_t presentationTimeMicros = 0;
  std::uint64_t submittedAtMicros = 0;  // as given to `decode` for the frame that produced it
};

// One open decompressor. `decode` queues the frame and returns; pictures and failures arrive through
// the callbacks given at open, on the back end's own thread, in submission order.
class VideoDecoderBackend {
 public:
  virtual ~VideoDecoderBackend() = default;
  // H.264/HEVC: one Annex-B access unit; AV1: one temporal unit of OBUs. Returns 0 when queued, else a
  // `VideoDecodeStatus`. Never waits: a back end too far behind refuses the frame (`behind`).
  virtual int decode(std::vector<std::uint8_t> frame, std::uint64_t presentationTimeMicros,
                     std::uint64_t submittedAtMicros) = 0;
  // Returns once every queued frame has been decoded and its output delivered (at once when called from
  // the back end's own thread, inside a callback).
  virtual void waitForPendingFrames() = 0;
  // "vaapi" or "cpu": where the pictures are decoded.
  virtual std::string engine() const = 0;
};

class VideoDecoderFactory {
 public:
  struct Callbacks {
    std::function<void(DecodedPicture)> onPicture;
    std::function<void(int status)> onFailure;
  };
  struct Opened {
    int status = 0;
    std::unique_ptr<VideoDecoderBackend> backend;
  };

  virtual ~VideoDecoderFactory() = default;
  virtual Opened open(const VideoDecoderSettings& settings, Callbacks callbacks) = 0;
  virtual bool decodes(VideoCodecKind codec) = 0;
};

}  // namespace kelvarin::platform
