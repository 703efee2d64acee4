/*
 * Plays a video decoder for tests: a scripted status decides whether open() yields a back end, and
 * a scripted outcome decides how each decode() is answered. The factory and its back ends share
 * one State, whose mutex covers the scripts and the records. decode() logs the frame, takes the
 * next outcome, and either returns a status at once or queues a job. The handler then runs the
 * callbacks on the worker's thread without that mutex, so a callback may call records() without
 * blocking itself.
 */
#include "KelvarinPlatform/Fake/FakeVideoDecoderFactory.h"

#include <algorithm>
#include <condition_variable>

namespace kelvarin::platform {

struct FakeVideoDecoderFactory::State {
  std::mutex mutex;
  std::deque<int> primaryOpens;
  std::deque<int> softwareOpens;
  std::deque<Outcome> outcomes;
  std::vector<VideoCodecKind> decodable{VideoCodecKind::h264, VideoCodecKind::hevc, VideoCodecKind::av1};
  // Entries are only ever appended, so a back end can find its own by index; a pointer would
  // dangle once push_back reallocates.
  std::vector<Record> records;
  std::string primaryEngine = "cpu";
  bool softwareOpensHeld = false;
  std::condition_variable released;
};

namespace {

// One scripted outcome on its way to the callbacks.
struct FakeDecodeJob {
  FakeVideoDecoderFactory::Outcome outcome;
  std::uint64_t pts = 0;
  std::uint64_t submittedAt = 0;
};

// Answers the jobs on the back end's own thread, in order, as a real decompressor does.
class FakeDecodeHandler final : public BoundedWorker<FakeDecodeJob>::Handler {
 public:
  FakeDecodeHandler(VideoDecoderSettings settings, VideoDecoderFactory::Callbacks callbacks)
      : settings_(std::move(settings)), callbacks_(std::move(callbacks)) {}
  void perform(FakeDecodeJob& job) override {
    using Kind = FakeVideoDecoderFactory::Outcome::Kind;
    switch (job.outcome.kind) {
      case Kind::failure:
        if (callbacks_.onFailure) callbacks_.onFailure(job.outcome.status);
        return;
      // decode() returns a rejected status itself and queues no job for it. A `nothing` job is
      // queued, but its frame gets no callback.
      case Kind::rejected:
      case Kind::nothing: return;
      case Kind::picture: break;
    }
    // Keeps the picture at least 2 pixels each way: settings of 0x1 still give 2x2.
    const int width = std::max(settings_.width, 2);
    const int height = std::max(settings_.height, 2);
    DecodedPicture picture{PixelBuffer::allocate(settings_.outputFormat, width, height), job.pts, job.submittedAt};
    if (callbacks_.onPicture) callbacks_.onPicture(std::move(picture));
  }

 private:
  VideoDecoderSettings settings_;
  VideoDecoderFactory::Callbacks callbacks_;
};

class FakeVideoDecoderBackend final : public VideoDecoderBackend {
 public:
  // A fake never falls behind: its queue takes whatever a test gives it.
  static constexpr std::size_t kQueueCapacity = 4096;

  FakeVideoDecoderBackend(std::shared_ptr<FakeVideoDecoderFactory::State> state, std::size_t index,
                          VideoDecoderSettings settings, VideoDecoderFactory::Callbacks callbacks, std::string engine)
      : state_(std::move(state)),
        index_(index),
        engine_(std::move(engine)),
        worker_("fake-decoder", kQueueCapacity, {},
                std::make_unique<FakeDecodeHandler>(std::move(settings), std::move(callbacks))) {}

  int decode(std::vector<std::uint8_t> frame, std::uint64_t pts, std::uint64_t submittedAt) override {
    FakeVideoDecoderFactory::Outcome outcome;
    {
      std::lock_guard guard(state_->mutex);
      // Logged before the outcome is known, so rejected frames appear in the record too.
      state_->records[index_].frames.push_back(std::move(frame));
      if (!state_->outcomes.empty()) {
        outcome = state_->outcomes.front();
        state_->outcomes.pop_front();
      }
    }
    if (outcome.kind == FakeVideoDecoderFactory::Outcome::Kind::rejected) return outcome.status;
    if (worker_.submit({outcome, pts, submittedAt}) != BoundedWorker<FakeDecodeJob>::Submitted::queued) {
      return VideoDecodeStatus::notReady;
    }
    return 0;
  }

  void waitForPendingFrames() override { worker_.waitUntilIdle(); }
  std::string engine() const override { return engine_; }

 private:
  // Shared ownership keeps the state alive for a back end that outlives its factory.
  std::shared_ptr<FakeVideoDecoderFactory::State> state_;
  std::size_t index_;
  std::string engine_;
  BoundedWorker<FakeDecodeJob> worker_;
};

}  // namespace

FakeVideoDecoderFactory::FakeVideoDecoderFactory() : state_(std::make_shared<State>()) {}

void FakeVideoDecoderFactory::scriptPrimaryOpens(std::vector<int> statuses) {
  std::lock_guard guard(state_->mutex);
  // Replaces whatever is left of an earlier script instead of adding to it.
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

void FakeVideoDecoderFactory::setPrimaryEngine(std::string engine) {
  std::lock_guard guard(state_->mutex);
  state_->primaryEngine = std::move(engine);
}

void FakeVideoDecoderFactory::setDecodableCodecs(std::vector<VideoCodecKind> codecs) {
  std::lock_guard guard(state_->mutex);
  state_->decodable = std::move(codecs);
}

std::vector<FakeVideoDecoderFactory::Record> FakeVideoDecoderFactory::records() const {
  std::lock_guard guard(state_->mutex);
  return state_->records;
}

void FakeVideoDecoderFactory::holdSoftwareOpens(bool held) {
  {
    std::lock_guard guard(state_->mutex);
    state_->softwareOpensHeld = held;
  }
  state_->released.notify_all();
}

VideoDecoderFactory::Opened FakeVideoDecoderFactory::open(const VideoDecoderSettings& settings, Callbacks callbacks) {
  std::unique_lock guard(state_->mutex);
  // The wait gives up the mutex, so other threads can still script, decode and read records, and
  // one of them must end the hold. The script is read after the wait, so statuses set during the
  // hold count for this call.
  if (settings.software) state_->released.wait(guard, [&] { return !state_->softwareOpensHeld; });
  auto& script = settings.software ? state_->softwareOpens : state_->primaryOpens;
  Opened opened;
  if (!script.empty()) {
    opened.status = script.front();
    script.pop_front();
  }
  // Failed opens are logged too, so indexes count calls, not back ends: after statuses 0, -1, 0
  // the two back ends hold indexes 0 and 2.
  state_->records.push_back({settings, opened.status == 0, {}});
  if (opened.status == 0) {
    opened.backend = std::make_unique<FakeVideoDecoderBackend>(state_, state_->records.size() - 1, settings,
                                                               std::move(callbacks),
                                                               settings.software ? "cpu" : state_->primaryEngine);
  }
  return opened;
}

bool FakeVideoDecoderFactory::decodes(VideoCodecKind codec) {
  std::lock_guard guard(state_->mutex);
  // open() does not consult this list, so a codec left out of it can still be opened.
  return std::find(state_->decodable.begin(), state_->decodable.end(), codec) != state_->decodable.end();
}

}  // namespace kelvarin::platform
