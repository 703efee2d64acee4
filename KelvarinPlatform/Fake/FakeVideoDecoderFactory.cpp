#include "KelvarinPlatform/Fake/FakeVideoDecoderFactory.h"

#include <algorithm>

namespace kelvarin::platform {

struct FakeVideoDecoderFactory::State {
  std::mutex mutex;
  std::deque<int> primaryOpens;
  std::deque<int> softwareOpens;
  std::deque<Outcome> outcomes;
  std::vector<VideoCodecKind> decodable{VideoCodecKind::h264, VideoCodecKind::hevc, VideoCodecKind::av1};
  std::vector<Record> records;
};

namespace {

class FakeVideoDecoderBackend final : public VideoDecoderBackend {
 public:
  FakeVideoDecoderBackend(std::shared_ptr<FakeVideoDecoderFactory::State> state, std::size_t index,
                          VideoDecoderSettings settings, VideoDecoderFactory::Callbacks callbacks)
      : state_(std::move(state)), index_(index), settings_(std::move(settings)), callbacks_(std::move(callbacks)) {}

  int decode(std::vector<std::uint8_t> frame, std::uint64_t pts, std::uint64_t submittedAt) override {
    FakeVideoDecoderFactory::Outcome outcome;
    {
      std::lock_guard guard(state_->mutex);
      state_->records[index_].frames.push_back(std::move(frame));
      if (!state_->outcomes.empty()) {
        outcome = state_->outcomes.front();
        state_->outcomes.pop_front();
      }
    }
    using Kind = FakeVideoDecoderFactory::Outcome::Kind;
    switch (outcome.kind) {
      case Kind::rejected: return outcome.status;
      case Kind::failure:
        if (callbacks_.onFailure) callbacks_.onFailure(outcome.status);
        return 0;
      case Kind::nothing: return 0;
      case Kind::picture: break;
    }
    const int width = std::max(settings_.width, 2);
    const int height = std::max(settings_.height, 2);
    DecodedPicture picture{PixelBuffer::allocate(settings_.outputFormat, width, height), pts, submittedAt};
    if (callbacks_.onPicture) callbacks_.onPicture(std::move(picture));
    return 0;
  }

  void waitForPendingFrames() override {}
  std::string engine() const override { return "cpu"; }

 private:
  std::shared_ptr<FakeVideoDecoderFactory::State> state_;
  std::size_t index_;
  VideoDecoderSettings settings_;
  VideoDecoderFactory::Callbacks callbacks_;
};

}  // namespace

FakeVideoDecoderFactory::FakeVideoDecoderFactory() : state_(std::make_shared<State>()) {}

void FakeVideoDecoderFactory::scriptPrimaryOpens(std::vector<int> statuses) {
  std::lock_guard guard(state_->mutex);
  state_->primaryOpens.assign(statuses.begin(), statuses.end());
}

void FakeVideoDecoderFactory::scriptSoftwareOpens(std::vector<int> statuses) {
  std::lock_guard guard(state_->mutex);
  state_->softwareOpens.assign(statuses.begin(), statuses.end());
}

void FakeVideoDecoderFactory::scriptOutcomes(std::vector<Outcome> outcomes) {
  std::lock_guard guard(state_->mutex);
  state_->outcomes.assign(outcomes.begin(), outcomes.end());
}

void FakeVideoDecoderFactory::setDecodableCodecs(std::vector<VideoCodecKind> codecs) {
  std::lock_guard guard(state_->mutex);
  state_->decodable = std::move(codecs);
}

std::vector<FakeVideoDecoderFactory::Record> FakeVideoDecoderFactory::records() const {
  std::lock_guard guard(state_->mutex);
  return state_->records;
}

VideoDecoderFactory::Opened FakeVideoDecoderFactory::open(const VideoDecoderSettings& settings, Callbacks callbacks) {
  std::lock_guard guard(state_->mutex);
  auto& script = settings.software ? state_->softwareOpens : state_->primaryOpens;
  Opened opened;
  if (!script.empty()) {
    opened.status = script.front();
    script.pop_front();
  }
  state_->records.push_back({settings, opened.status == 0, {}});
  if (opened.status == 0) {
    opened.backend = std::make_unique<FakeVideoDecoderBackend>(state_, state_->records.size() - 1, settings,
                                                               std::move(callbacks));
  }
  return opened;
}

bool FakeVideoDecoderFactory::decodes(VideoCodecKind codec) {
  std::lock_guard guard(state_->mutex);
  return std::find(state_->decodable.begin(), state_->decodable.end(), codec) != state_->decodable.end();
}

}  // namespace kelvarin::platform
