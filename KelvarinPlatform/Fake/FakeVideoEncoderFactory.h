#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "KelvarinPlatform/BoundedWorker.h"
#include "KelvarinPlatform/VideoEncoderBackend.h"

namespace kelvarin::platform {

// Scripted compressors for tests of the encoder's policy. Each submitted frame comes back as a canned packet,
// on the back end's own thread and in order, as the port promises (`waitForPackets` waits for them): H.264/HEVC Annex-B with parameter sets before every key frame,
// AV1 OBUs with a temporal delimiter and, on key frames, a sequence header. Records what was asked of it.
class FakeVideoEncoderFactory final : public VideoEncoderFactory {
 public:
  FakeVideoEncoderFactory();

  struct Submission {
    std::uint64_t presentationTimeMicros = 0;
    bool forceKeyframe = false;
  };
  struct Record {  // one open() call
    VideoEncoderSettings settings;
    bool opened = false;
    std::vector<Submission> submissions;
    std::vector<std::int64_t> bitrates;        // setBitrate calls
    std::vector<std::int64_t> dataRateLimits;  // their ceilings
    std::vector<int> refinements;              // refine calls: the QP caps
    bool closed = false;
  };

  // Script: statuses of the next open() calls (0 = success), in order; afterwards success.
  void scriptOpenStatuses(std::vector<int> statuses);
  // Script: settings every successful open() reports as not applied cleanly.
  void scriptPropertyStatuses(std::vector<PropertyStatus> properties);
  // Script: which codecs count as real-time, and whether refine is supported.
  void setRealTimeCodecs(std::vector<VideoCodecKind> codecs);
  void setRefinementSupported(bool supported);
  // Script: let only every key frame through as a key frame even when not forced (GOP boundary).
  void setKeyframeInterval(int frames);

  std::vector<Record> records() const;
  // Waits until every packet submitted so far, to any back end still open, has gone to its callback.
  void waitForPackets();

  Opened open(const VideoEncoderSettings& settings, std::function<void(EncodedPacket)> onPacket) override;
  bool encodesInRealTime(VideoCodecKind codec) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvarin::platform
