#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KelvarinPlatform/BoundedWorker.h"
#include "KelvarinPlatform/VideoDecoderBackend.h"

namespace kelvarin::platform {

// Scripted decompressors for tests of the decoder's policy. Each decoded frame is answered by the next
// scripted outcome: a failure status returned by the decode call itself, or, on the back end's own thread
// and in order as the port promises, a picture of the configured size and output format or an
// asynchronous failure status. `VideoDecoderBackend::waitForPendingFrames` waits for those answers.
class FakeVideoDecoderFactory final : public VideoDecoderFactory {
 public:
  FakeVideoDecoderFactory();

  struct Outcome {
    enum class Kind { picture, failure, rejected, nothing } kind = Kind::picture;
    int status = 0;
    static Outcome picture() { return {Kind::picture, 0}; }
    static Outcome failure(int status) { return {Kind::failure, status}; }
    static Outcome rejected(int status) { return {Kind::rejected, status}; }
    static Outcome nothing() { return {Kind::nothing, 0}; }
  };
  struct Record {  // one open() call
    VideoDecoderSettings settings;
    bool opened = false;
    std::vector<std::vector<std::uint8_t>> frames;
  };

  // Statuses of the next primary / software open() calls (0 = success); afterwards success.
  void scriptPrimaryOpens(std::vector<int> statuses);
  void scriptSoftwareOpens(std::vector<int> statuses);
  // Outcomes of the next decode calls, over all decoders; afterwards pictures.
  void scriptOutcomes(std::vector<Outcome> outcomes);
  void setDecodableCodecs(std::vector<VideoCodecKind> codecs);
  // Where the primary decoders say they decode ("cpu" unless set; the software ones always "cpu").
  void setPrimaryEngine(std::string engine);

  std::vector<Record> records() const;

  Opened open(const VideoDecoderSettings& settings, Callbacks callbacks) override;
  bool decodes(VideoCodecKind codec) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvarin::platform
