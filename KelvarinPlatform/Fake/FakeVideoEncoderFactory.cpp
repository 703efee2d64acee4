/*
 * Plays a video encoder for tests: open() takes a scripted status and, on success, makes a back
 * end that turns each submitted frame into a small canned packet without looking at the pixels.
 * The factory and its back ends share one State, whose mutex covers the scripts, the records and
 * each back end's key frame and serial counters. A packet is built under that mutex but queued
 * after it is released, and the worker's thread passes it to the callback. Waits for the worker
 * also happen without the mutex, because a callback that calls records() needs it.
 */
#include "KelvarinPlatform/Fake/FakeVideoEncoderFactory.h"

#include <algorithm>

namespace kelvarin::platform {

struct FakeVideoEncoderFactory::State {
  std::mutex mutex;
  std::deque<int> openStatuses;
  std::vector<PropertyStatus> properties;
  std::vector<VideoCodecKind> realTime{VideoCodecKind::h264};
  bool refinementSupported = true;
  int keyframeInterval = 0;
  std::vector<Record> records;
  // Weak, so that the factory can wait for packets without keeping a destroyed back end's worker
  // alive.
  std::vector<std::weak_ptr<BoundedWorker<EncodedPacket>>> workers;  // of every back end made
};

namespace {

using Bytes = std::vector<std::uint8_t>;

void appendNal(Bytes& out, std::initializer_list<std::uint8_t> nal) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), nal);
}

// A canned sequence header OBU for a 320x240 8-bit 4:2:0 stream (reduced still-picture header form).
const Bytes& av1SequenceHeader() {
  // Built once, on first use. The fields add up to 65 bits, padded to 72, which makes 9 payload
  // bytes and 11 bytes in all with the two in front.
  static const Bytes obu = [] {
    std::vector<bool> bits;
    // Appends the highest bit first, the order AV1 reads its fields in: put(8, 5) adds 0, 1, 0, 0,
    // 0.
    auto put = [&](std::uint32_t value, int count) {
      for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1u);
    };
    put(0, 3);        // seq_profile
    put(1, 1);        // still_picture
    put(1, 1);        // reduced_still_picture_header
    put(8, 5);        // seq_level_idx[0]
    // The two size fields below are as wide as these values plus one: 15 announces 16 bits. Change
    // both together, or a parser misreads everything after them.
    put(15, 4);       // frame_width_bits_minus_1
    put(15, 4);       // frame_height_bits_minus_1
    put(319, 16);     // max_frame_width_minus_1
    put(239, 16);     // max_frame_height_minus_1
    put(0, 3);        // 128x128 superblocks, filter intra, intra edge filter
    put(0, 3);        // superres, cdef, restoration
    put(0, 1);        // high_bitdepth
    put(0, 1);        // mono_chrome
    put(0, 1);        // color_description_present_flag
    put(0, 1);        // color_range
    put(2, 2);        // chroma_sample_position
    put(0, 1);        // separate_uv_delta_q
    put(0, 1);        // film_grain_params_present
    put(1, 1);        // trailing one bit
    while (bits.size() % 8) bits.push_back(false);
    Bytes payload(bits.size() / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i) {
      // Bit 0 goes to the top of byte 0. The first eight bits, 0 0 0 1 1 0 1 0, become 0x1A.
      if (bits[i]) payload[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    Bytes out(payload.size() + 2);
    out[0] = 0x0A;  // type 1, has_size_field
    // The size is a LEB128 number, which fits one byte as long as it is below 128; here it is 9.
    out[1] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + 2);
    return out;
  }();
  return obu;
}

// Builds one whole packet, with the serial in its frame part so that neighbouring packets of a
// back end differ. An H.264 key packet has three units of 9, 8 and 8 bytes, 25 in all counting the
// start codes; any other H.264 packet is a single unit of 8.
Bytes cannedPacket(VideoCodecKind codec, bool key, std::uint8_t serial) {
  Bytes out;
  switch (codec) {
    case VideoCodecKind::h264:
      if (key) {
        appendNal(out, {0x67, 0x4D, 0x00, 0x1F, 0xAB});  // SPS
        appendNal(out, {0x68, 0xEE, 0x3C, 0x80});        // PPS
        appendNal(out, {0x65, 0x88, 0x84, serial});       // IDR slice
      } else {
        appendNal(out, {0x41, 0x9A, 0x02, serial});       // P slice
      }
      break;
    case VideoCodecKind::hevc:
      if (key) {
        appendNal(out, {0x40, 0x01, 0x0C, 0x01});  // VPS
        appendNal(out, {0x42, 0x01, 0x01, 0x01});  // SPS
        appendNal(out, {0x44, 0x01, 0xC1, 0x72});  // PPS
        appendNal(out, {0x26, 0x01, 0xAF, serial}); // IDR_W_RADL
      } else {
        appendNal(out, {0x02, 0x01, 0xD0, serial}); // TRAIL_R
      }
      break;
    // A key packet is 2 + 11 + 4 = 17 bytes, any other 2 + 4 = 6. The second byte of the frame OBU
    // is its payload size, so it must change if bytes are added after it.
    case VideoCodecKind::av1: {
      static const Bytes temporalDelimiter{0x12, 0x00};
      const Bytes frame{0x32, 0x02, serial, 0x55};  // frame OBU
      out.reserve(64);
      out.insert(out.end(), temporalDelimiter.begin(), temporalDelimiter.end());
      if (key) out.insert(out.end(), av1SequenceHeader().begin(), av1SequenceHeader().end());
      out.insert(out.end(), frame.begin(), frame.end());
      break;
    }
  }
  return out;
}

// Hands the canned packets out on the back end's own thread, in order, as a real compressor does.
class FakeEncodeHandler final : public BoundedWorker<EncodedPacket>::Handler {
 public:
  explicit FakeEncodeHandler(std::function<void(EncodedPacket)> onPacket) : onPacket_(std::move(onPacket)) {}
  void perform(EncodedPacket& packet) override {
    // Without a callback the packet is dropped, yet the worker still counts as having handled it.
    if (onPacket_) onPacket_(std::move(packet));
  }

 private:
  std::function<void(EncodedPacket)> onPacket_;
};

class FakeVideoEncoderBackend final : public VideoEncoderBackend {
 public:
  // A fake never falls behind: its queue takes whatever a test gives it.
  static constexpr std::size_t kQueueCapacity = 4096;

  FakeVideoEncoderBackend(std::shared_ptr<FakeVideoEncoderFactory::State> state, std::size_t index,
                          VideoEncoderSettings settings, std::function<void(EncodedPacket)> onPacket)
      : state_(std::move(state)),
        index_(index),
        settings_(settings),
        worker_(std::make_shared<BoundedWorker<EncodedPacket>>("fake-encoder", kQueueCapacity, nullptr,
                                                               std::make_unique<FakeEncodeHandler>(std::move(onPacket)))) {
    state_->workers.push_back(worker_);  // open() holds the state's mutex
  }

  int submit(PixelBuffer, std::uint64_t pts, bool forceKeyframe) override {
    EncodedPacket packet;
    {
      std::lock_guard guard(state_->mutex);
      auto& record = state_->records[index_];
      // Refused before logging, so a frame submitted after the close leaves no trace in the
      // record.
      if (record.closed) return -1;
      record.submissions.push_back({pts, forceKeyframe});
      const int interval = state_->keyframeInterval;
      // With an interval of 3 and nothing forced, frames 3, 6 and 9 are key frames; if frame 1 is
      // forced, the next are 4 and 7. An interval of 0 or less leaves only forced ones.
      const bool key = forceKeyframe || (interval > 0 && sinceKey_ + 1 >= interval);
      sinceKey_ = key ? 0 : sinceKey_ + 1;
      packet = makePacket(key, pts);
    }
    return worker_->submit(std::move(packet)) == BoundedWorker<EncodedPacket>::Submitted::queued ? 0 : -1;
  }

  int setBitrate(std::int64_t bitrate, std::int64_t limit) override {
    std::lock_guard guard(state_->mutex);
    // Both lists grow together, so the same position in each belongs to the same call.
    state_->records[index_].bitrates.push_back(bitrate);
    state_->records[index_].dataRateLimits.push_back(limit);
    return 0;
  }

  bool supportsRefinement() const override {
    std::lock_guard guard(state_->mutex);
    return state_->refinementSupported;
  }

  // Returns once the refined packet went out, as the port promises.
  int refine(PixelBuffer, std::uint64_t pts, int maxFrameQP) override {
    EncodedPacket packet;
    {
      std::lock_guard guard(state_->mutex);
      state_->records[index_].refinements.push_back(maxFrameQP);
      // Never a key frame and not counted in `sinceKey_`, so a refinement does not shift the key
      // frame interval, though it does use up a serial.
      packet = makePacket(false, pts);
    }
    if (worker_->submit(std::move(packet)) != BoundedWorker<EncodedPacket>::Submitted::queued) return -1;
    // Must run with the mutex released: a packet callback that calls records() would otherwise
    // block on it, and this wait would never end.
    worker_->waitUntilIdle();
    return 0;
  }

  void completeFramesAndClose() override {
    // Drains before taking the mutex, for the same reason as in refine(), and marks the record
    // closed once the queued packets are out.
    worker_->drainAndClose();
    std::lock_guard guard(state_->mutex);
    state_->records[index_].closed = true;
  }

 private:
  EncodedPacket makePacket(bool key, std::uint64_t pts) {  // under the state's mutex
    EncodedPacket packet;
    packet.data = cannedPacket(settings_.codec, key, serial_++);
    packet.isKeyframe = key;
    packet.presentationTimeMicros = pts;
    packet.width = settings_.width;
    packet.height = settings_.height;
    return packet;
  }

  std::shared_ptr<FakeVideoEncoderFactory::State> state_;
  // Position of this back end's entry in `records`, which stays valid because entries are only
  // appended.
  std::size_t index_;
  VideoEncoderSettings settings_;
  int sinceKey_ = 0;
  std::uint8_t serial_ = 1;  // a NAL unit never ends in a zero byte
  std::shared_ptr<BoundedWorker<EncodedPacket>> worker_;
};

}  // namespace

FakeVideoEncoderFactory::FakeVideoEncoderFactory() : state_(std::make_shared<State>()) {}

void FakeVideoEncoderFactory::scriptOpenStatuses(std::vector<int> statuses) {
  std::lock_guard guard(state_->mutex);
  state_->openStatuses.assign(statuses.begin(), statuses.end());
}

void FakeVideoEncoderFactory::scriptPropertyStatuses(std::vector<PropertyStatus> properties) {
  std::lock_guard guard(state_->mutex);
  state_->properties = std::move(properties);
}

void FakeVideoEncoderFactory::setRealTimeCodecs(std::vector<VideoCodecKind> codecs) {
  std::lock_guard guard(state_->mutex);
  state_->realTime = std::move(codecs);
}

void FakeVideoEncoderFactory::setRefinementSupported(bool supported) {
  std::lock_guard guard(state_->mutex);
  state_->refinementSupported = supported;
}

void FakeVideoEncoderFactory::setKeyframeInterval(int frames) {
  std::lock_guard guard(state_->mutex);
  // Read on each submit, so a change also reaches back ends that are already open.
  state_->keyframeInterval = frames;
}

std::vector<FakeVideoEncoderFactory::Record> FakeVideoEncoderFactory::records() const {
  std::lock_guard guard(state_->mutex);
  // A copy, so the caller can read it without the mutex but does not see later calls in it.
  return state_->records;
}

VideoEncoderFactory::Opened FakeVideoEncoderFactory::open(const VideoEncoderSettings& settings,
                                                          std::function<void(EncodedPacket)> onPacket) {
  std::lock_guard guard(state_->mutex);
  Opened opened;
  if (!state_->openStatuses.empty()) {
    opened.status = state_->openStatuses.front();
    state_->openStatuses.pop_front();
  }
  Record record;
  record.settings = settings;
  record.opened = opened.status == 0;
  state_->records.push_back(record);
  // A failed open is logged but reports no properties and makes no back end.
  if (opened.status != 0) return opened;
  opened.properties = state_->properties;
  // The constructor runs with the mutex held and adds its worker to the shared list, so it must
  // not lock the mutex again.
  opened.backend =
      std::make_unique<FakeVideoEncoderBackend>(state_, state_->records.size() - 1, settings, std::move(onPacket));
  return opened;
}

void FakeVideoEncoderFactory::waitForPackets() {
  std::vector<std::weak_ptr<BoundedWorker<EncodedPacket>>> workers;
  {
    std::lock_guard guard(state_->mutex);
    // Copied so that the waiting below is done without the mutex. A back end opened after this
    // point is not waited for.
    workers = state_->workers;
  }
  for (const auto& weak : workers) {
    // A destroyed back end's worker is skipped; a live one is kept alive by `worker` until its
    // wait ends.
    if (auto worker = weak.lock()) worker->waitUntilIdle();
  }
}

bool FakeVideoEncoderFactory::encodesInRealTime(VideoCodecKind codec) {
  std::lock_guard guard(state_->mutex);
  // Just H.264 until a test says otherwise. open() does not check this list.
  return std::find(state_->realTime.begin(), state_->realTime.end(), codec) != state_->realTime.end();
}

}  // namespace kelvarin::platform
