/*
 * Turns a stream configuration and encoded samples into decoded pictures through a back end opened
 * by the factory, and switches between hardware and software when decoding keeps failing.
 * `configure` opens a back end and installs it with a generation number; `decode` then submits
 * samples to it, and results come back through `handlePicture` and `handleFailure`, which drop
 * those of an older generation. Failures from both directions meet in `recordDecodeFailure`, which
 * either demands a keyframe or counts towards a switch that runs `configure` on `fallbackQueue_`.
 * The state shared by these threads is guarded by `stateLock_`, which is released before callbacks
 * and back end calls. A configuration must come before the first sample, and a keyframe before any
 * delta frame.
 */
#include "KelvarinCore/VideoDecoder.h"

#include <algorithm>
#include <string>

#include "KelvarinCore/VideoCodecLog.h"
#include "KelvarinProtocol/Av1Bitstream.h"
#include "KelvarinProtocol/H26xBitstream.h"
#include "KelvarinProtocol/KelvarinError.h"

namespace kelvarin {
namespace {

using platform::VideoCodecKind;
using platform::VideoDecodeStatus;

// The log keeps a view of its category, so the argument must outlive it, as a literal does.
const VideoCodecLog codecLog("decoder");
// Plain functions, so that they can be handed to `setUpLines_.write` as the place a line goes.
void logInfo(std::string_view line) { codecLog.info(std::string(line)); }
void logError(std::string_view line) { codecLog.error(std::string(line)); }
// The engine name of a back end that decodes on the processor.
constexpr std::string_view kProcessorEngine = "cpu";

// What a decoder status says, in the lines and errors that report one.
std::string statusText(std::int32_t status) {
  switch (status) {
    case VideoDecodeStatus::badData: return "bad data";
    case VideoDecodeStatus::unsupportedData: return "stream not supported";
    case VideoDecodeStatus::malfunction: return "decoder malfunction";
    case VideoDecodeStatus::notReady: return "decoder not ready";
    case VideoDecodeStatus::behind: return "decoder behind";
    default: return "status " + std::to_string(status);
  }
}

// Statuses in this set count towards changing decoders; the others just make the stream wait for a
// keyframe (see `recordDecodeFailure`).
bool isFallbackWorthy(std::int32_t status) {
  const auto& set = VideoDecoder::fallbackWorthyStatuses;
  return std::find(set.begin(), set.end(), status) != set.end();
}

bool hasNalType(VideoCodec codec, const std::vector<Bytes>& sets, int type) {
  return std::any_of(sets.begin(), sets.end(), [&](const Bytes& s) { return H26xBitstream::nalType(codec, s) == type; });
}

// The decoder extradata for a configuration, or nothing when a peer's configuration cannot describe a
// stream: sizes outside 0…16 384, a length field other than 1, 2 or 4, missing or oversized parameter sets.
std::optional<Bytes> extradataFor(const VideoConfig& config) {
  // Checked before anything is opened; the bounds also mean that the casts to `int` in `configure`
  // cannot lose part of a size.
  if (config.width < 0 || config.height < 0 || config.width > VideoDecoder::kMaxDimension ||
      config.height > VideoDecoder::kMaxDimension) {
    return std::nullopt;
  }
  if (config.codec == VideoCodec::av1) {
    // Empty bytes are a valid answer here, unlike `std::nullopt`: an AV1 stream without a
    // configuration record is opened without extradata.
    if (config.parameterSets.empty() || config.parameterSets.front().empty()) return Bytes{};
    const Bytes& record = config.parameterSets.front();
    if (record.size() > Av1Bitstream::kMaxConfigurationRecordSize) return std::nullopt;
    return record;
  }
  const int n = config.nalUnitHeaderLength;
  if (n != 1 && n != 2 && n != 4) return std::nullopt;
  // The decoder needs its sequence and picture parameter sets (and HEVC its video parameter set).
  constexpr int kH264Sps = 7, kH264Pps = 8, kHevcVps = 32, kHevcSps = 33, kHevcPps = 34;
  const auto& sets = config.parameterSets;
  // This asks for presence alone, so extra sets, repeated sets and any order are accepted, and all
  // of them go into the extradata.
  const bool complete = config.codec == VideoCodec::h265
                            ? hasNalType(config.codec, sets, kHevcVps) && hasNalType(config.codec, sets, kHevcSps) &&
                                  hasNalType(config.codec, sets, kHevcPps)
                            : hasNalType(config.codec, sets, kH264Sps) && hasNalType(config.codec, sets, kH264Pps);
  if (!complete) return std::nullopt;
  return H26xBitstream::parameterSetsToAnnexB(sets);
}

}  // namespace

// ---- errors ---------------------------------------------------------------------------------------

VideoDecoder::DecoderError VideoDecoder::DecoderError::formatDescription(std::int32_t status) {
  return {Case::formatDescription, status, "the stream's parameter sets cannot configure the decoder"};
}
VideoDecoder::DecoderError VideoDecoder::DecoderError::sessionCreation(std::int32_t status) {
  return {Case::sessionCreation, status, "video decoder could not be opened (" + statusText(status) + ")"};
}
VideoDecoder::DecoderError VideoDecoder::DecoderError::decode(std::int32_t status) {
  return {Case::decode, status, "video decoding failed (" + statusText(status) + ")"};
}
VideoDecoder::DecoderError VideoDecoder::DecoderError::blockBuffer(std::int32_t status) {
  return {Case::blockBuffer, status, "video sample could not be handed to the decoder (" + statusText(status) + ")"};
}
// The status is 0 because no decoder reported anything: the frame was turned away before reaching
// one.
VideoDecoder::DecoderError VideoDecoder::DecoderError::awaitingKeyframe() {
  return {Case::awaitingKeyframe, 0, "waiting for a keyframe; delta frame skipped"};
}

// ---- discovery ------------------------------------------------------------------------------------

std::vector<VideoCodec> VideoDecoder::supportedCodecs(platform::VideoDecoderFactory& factory) {
  // H.264 is added without asking the factory, so the list is never empty, and it comes after the
  // others.
  std::vector<VideoCodec> codecs;
  if (factory.decodes(VideoCodecKind::av1)) codecs.push_back(VideoCodec::av1);
  if (factory.decodes(VideoCodecKind::hevc)) codecs.push_back(VideoCodec::h265);
  codecs.push_back(VideoCodec::h264);
  return codecs;
}

bool VideoDecoder::supportsHDR10(platform::VideoDecoderFactory& factory) {
  return factory.decodes(VideoCodecKind::hevc) || factory.decodes(VideoCodecKind::av1);
}

// ---- lifecycle ------------------------------------------------------------------------------------

VideoDecoder::VideoDecoder(platform::VideoDecoderFactory& factory, const Clock& clock)
    : factory_(factory), clock_(clock) {}

VideoDecoder::~VideoDecoder() = default;

// The getters take the lock because a scheduled switch can replace these fields from
// `fallbackQueue_` at any moment.
bool VideoDecoder::isConfigured() const {
  std::lock_guard guard(stateLock_);
  return session_.backend != nullptr;
}
VideoCodec VideoDecoder::codec() const {
  std::lock_guard guard(stateLock_);
  return activeCodec_;
}
VideoColorMode VideoDecoder::colorMode() const {
  std::lock_guard guard(stateLock_);
  return activeColorMode_;
}
VideoDynamicRange VideoDecoder::dynamicRange() const {
  std::lock_guard guard(stateLock_);
  return activeDynamicRange_;
}
// Describes the last configuration that was not forced to software, so a forced switch leaves the
// answer as it was.
bool VideoDecoder::primaryDecodesOnHardware() const {
  std::lock_guard guard(stateLock_);
  return primaryOnHardware_;
}

bool VideoDecoder::isUsingSoftwareFallback() const {
  std::lock_guard guard(stateLock_);
  return isUsingSoftwareFallback_;
}

// Wider than `isUsingSoftwareFallback`: a back end opened as the normal choice may also turn out
// to decode on the processor, which its engine name tells.
bool VideoDecoder::isDecodingInSoftware() const {
  std::lock_guard guard(stateLock_);
  return isUsingSoftwareFallback_ || activeEngine_ == kProcessorEngine;
}

// Lets a caller recognise a repeated configuration; calling `configure` again would open a new
// back end and wait for a keyframe.
bool VideoDecoder::isConfiguredFor(const VideoConfig& config) const {
  std::lock_guard guard(stateLock_);
  return session_.backend != nullptr && lastConfig_ == config;
}

// Opens the new back end completely before touching the current one, so when this throws, the
// previous session, if any, goes on unchanged. Without `forceSoftware` a failed first attempt is
// retried in software; with it there is one attempt.
void VideoDecoder::configure(const VideoConfig& config, bool forceSoftware) {
  const VideoColorMode colorMode = config.colorMode.value_or(VideoColorMode::yuv420);
  const VideoDynamicRange dynamicRange = config.dynamicRange.value_or(VideoDynamicRange::sdr8);
  const bool hdr10 = dynamicRange == VideoDynamicRange::hdr10;

  auto extradata = extradataFor(config);
  if (!extradata) throw DecoderError::formatDescription(kInvalidConfigurationStatus);

  platform::VideoDecoderSettings settings;
  settings.codec = VideoCodecLog::kindOf(config.codec);
  settings.extradata = std::move(*extradata);
  settings.width = static_cast<int>(config.width);
  settings.height = static_cast<int>(config.height);
  // Small AV1 sizes are raised to the minimum, each dimension by itself: a width of 0 with a
  // height of 1080 changes the width alone. `lastConfig_` keeps the sizes as they were sent.
  if (config.codec == VideoCodec::av1) {
    settings.width = static_cast<int>(std::max(config.width, kMinAv1Dimension));
    settings.height = static_cast<int>(std::max(config.height, kMinAv1Dimension));
  }
  settings.hdr10 = hdr10;
  settings.software = forceSoftware;
  // HDR10 decides before the colour mode, so an HDR10 stream marked 4:4:4 still asks for P010. An
  // SDR 4:4:4 stream gets BGRA because NV12 holds colour at half resolution both ways.
  settings.outputFormat = hdr10 ? platform::PixelFormat::P010
                                : (colorMode == VideoColorMode::yuv444 ? platform::PixelFormat::BGRA
                                                                       : platform::PixelFormat::NV12);

  // Reserved before opening, because the callbacks need it and may run before `open` returns.
  // Until the session is installed below, their results do not match the current generation and
  // are dropped. A failed attempt uses its number up, which leaves a harmless gap.
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(stateLock_);
    generation = nextGeneration_++;
  }
  // A strong pointer in the callbacks would form a cycle, with the decoder owning the back end and
  // the back end owning the decoder.
  std::weak_ptr<VideoDecoder> weak = weak_from_this();
  auto open = [&](const platform::VideoDecoderSettings& s) {
    platform::VideoDecoderFactory::Callbacks callbacks;
    callbacks.onPicture = [weak, generation](platform::DecodedPicture picture) {
      // The last reference may go here, on the back end's own thread: the back end allows that.
      if (auto self = weak.lock()) self->handlePicture(generation, std::move(picture));
    };
    callbacks.onFailure = [weak, generation](int status) {
      if (auto self = weak.lock()) self->handleFailure(generation, status);
    };
    return factory_.open(s, std::move(callbacks));
  };

  auto opened = open(settings);
  bool software = forceSoftware;
  if (opened.status != 0 && !forceSoftware) {
    setUpLines_.write("hardware decoder failed", clock_.nowMicros(), logError,
                      VideoCodecLog::format("HW decoder creation failed (%s); falling back to software/BGRA decoder",
                                            statusText(opened.status).c_str()));
    // The retry changes the engine and output format but keeps the codec, extradata, sizes and
    // HDR10 flag.
    settings.software = true;
    settings.outputFormat = platform::PixelFormat::BGRA;
    software = true;
    opened = open(settings);
  }
  // A missing back end counts as a failure even when the status is 0.
  if (opened.status != 0 || !opened.backend) throw DecoderError::sessionCreation(opened.status);
  const std::string engine = opened.backend->engine();

  // Holds the replaced back end until the lock is released. Its callbacks take `stateLock_` too,
  // so tearing it down under the lock could block against one that is still running.
  std::shared_ptr<platform::VideoDecoderBackend> old;
  bool changed = false;
  {
    std::lock_guard guard(stateLock_);
    // A fresh decoder has none of the earlier pictures that delta frames refer to.
    awaitingKeyframe_ = true;
    old = std::move(session_.backend);
    // Back end and generation change under one lock, so a late picture from the old decoder cannot
    // pass for one of the new.
    session_ = {std::move(opened.backend), generation};
    lastConfig_ = config;
    activeCodec_ = config.codec;
    activeColorMode_ = colorMode;
    activeDynamicRange_ = dynamicRange;
    nalUnitHeaderLength_ = config.nalUnitHeaderLength;
    consecutiveDecodeErrors_ = 0;
    // A scheduled switch stays scheduled: only the task that carries it out ends it, so a configuration
    // arriving meanwhile cannot let a second switch start beside it.
    changed = isUsingSoftwareFallback_ != software;
    isUsingSoftwareFallback_ = software;
    if (!forceSoftware) primaryOnHardware_ = !software && engine != kProcessorEngine;
    activeEngine_ = engine;
  }
  old.reset();
  // Called without the lock, so the receiver can use the getters. It hears about changes only:
  // reconfiguring from software to software is silent.
  if (changed && onFallbackStateChanged) onFallbackStateChanged(software);
  setUpLines_.write("decoder configured", clock_.nowMicros(), logInfo,
                    VideoCodecLog::format("decoder configured for %ldx%ld %s %s %s [%s %s]",
                                          static_cast<long>(config.width), static_cast<long>(config.height),
                                          VideoCodecLog::upperCaseName(config.codec).c_str(),
                                          std::string(toString(colorMode)).c_str(),
                                          std::string(toString(dynamicRange)).c_str(), software ? "SW" : "HW",
                                          engine.c_str()));
}

// ---- decoding -------------------------------------------------------------------------------------

void VideoDecoder::decode(ByteView payload, std::uint64_t presentationTimeMicros, bool isKeyframe) {
  // The back end is copied out under the lock and used after it, so a `configure` on another
  // thread can replace the session while this call keeps its decoder alive.
  std::shared_ptr<platform::VideoDecoderBackend> backend;
  VideoCodec codec;
  std::int32_t lengthFieldSize = 0;
  {
    std::lock_guard guard(stateLock_);
    if (!session_.backend) throw KelvarinError::decoderFailure("frame arrived before the codec configuration");
    if (awaitingKeyframe_) {
      if (!isKeyframe) throw DecoderError::awaitingKeyframe();
      // Cleared as soon as a keyframe is accepted, before it is known to decode; a failure that is
      // not fallback-worthy sets it again.
      awaitingKeyframe_ = false;
    }
    backend = session_.backend;
    codec = activeCodec_;
    lengthFieldSize = nalUnitHeaderLength_;
  }

  // A sample whose NAL lengths do not add up is bad data, as the decoder itself would report it.
  std::optional<Bytes> sample;
  // AV1 data is passed as it came, and an empty payload is no sample. H.264 and H.265 have their
  // length fields replaced by start codes: with 4-byte fields, 00 00 00 05 and five bytes become a
  // start code and those five bytes.
  if (codec == VideoCodec::av1) {
    if (!payload.empty()) sample = Bytes(payload.begin(), payload.end());
  } else {
    sample = H26xBitstream::lengthPrefixedToAnnexB(payload, lengthFieldSize);
  }
  if (!sample) {
    recordDecodeFailure(VideoDecodeStatus::badData);
    throw DecoderError::decode(VideoDecodeStatus::badData);
  }
  // Must come before the sample is moved into the back end below.
  if (onEncodedSampleBuffer) onEncodedSampleBuffer(*sample);

  const int status = backend->decode(std::move(*sample), presentationTimeMicros, clock_.nowMicros());
  // Covers failures known at submission, which the caller sees as an exception; those found later
  // arrive through `handleFailure` and reach `onDecodeError` alone.
  if (status != 0) {
    recordDecodeFailure(status);
    throw DecoderError::decode(status);
  }
}

// The session and error count stay; delta frames are refused until the next keyframe.
void VideoDecoder::resynchronize() {
  std::lock_guard guard(stateLock_);
  awaitingKeyframe_ = true;
}

// Waits without holding the lock, because the pictures being waited for need it in
// `handlePicture`.
void VideoDecoder::flush() {
  std::shared_ptr<platform::VideoDecoderBackend> backend;
  {
    std::lock_guard guard(stateLock_);
    backend = session_.backend;
  }
  if (backend) backend->waitForPendingFrames();
}

void VideoDecoder::handlePicture(std::uint64_t generation, platform::DecodedPicture picture) {
  {
    std::lock_guard guard(stateLock_);
    if (generation != session_.generation) return;  // from a decoder that was replaced
    // One good picture ends the run, so scattered failures do not add up to a switch.
    consecutiveDecodeErrors_ = 0;
  }
  DecodedFrame frame;
  frame.presentationTimeMicros = picture.presentationTimeMicros;
  // The sizes are read before the buffer is moved into the frame below.
  frame.width = picture.buffer.width;
  frame.height = picture.buffer.height;
  const std::uint64_t now = clock_.nowMicros();
  // The comparison keeps the unsigned subtraction from wrapping. Submitted at 1000000 and finished
  // at 1004500 gives 4.5 ms; a clock reading at or before submission gives 0.
  frame.decodeDurationMillis =
      now > picture.submittedAtMicros ? static_cast<double>(now - picture.submittedAtMicros) / 1000.0 : 0.0;
  frame.pixelBuffer = std::move(picture.buffer);
  if (onDecodedFrame) onDecodedFrame(frame);
}

void VideoDecoder::handleFailure(std::uint64_t generation, std::int32_t status) {
  {
    std::lock_guard guard(stateLock_);
    if (generation != session_.generation) return;
  }
  setUpLines_.write("decode failed", clock_.nowMicros(), logError,
                    VideoCodecLog::format("decode callback failed (%s)", statusText(status).c_str()));
  recordDecodeFailure(status);
}

// The callback runs before the lock is taken, so it may call back into the decoder. A status that
// is not fallback-worthy asks for a keyframe and leaves the count alone; a fallback-worthy one
// raises the count without asking for a keyframe.
void VideoDecoder::recordDecodeFailure(std::int32_t status) {
  if (onDecodeError) onDecodeError(status);
  std::unique_lock guard(stateLock_);
  if (!isFallbackWorthy(status)) {
    awaitingKeyframe_ = true;
    return;
  }
  ++consecutiveDecodeErrors_;
  scheduleFallbackIfDue(guard);
}

// Expects `guard` to be locked and returns with it unlocked on both paths, so callers must not
// touch guarded state afterwards.
void VideoDecoder::scheduleFallbackIfDue(std::unique_lock<std::mutex>& guard) {
  // The limit itself is tolerated: with a limit of N, failure N + 1 in a row starts the switch.
  // While one is scheduled, further failures are counted but start nothing.
  if (consecutiveDecodeErrors_ <= kMaxConsecutiveDecodeErrors || fallbackScheduled_ || !lastConfig_) {
    guard.unlock();
    return;
  }
  fallbackScheduled_ = true;
  // The direction alternates, so a failing software decoder leads back to hardware. If hardware
  // cannot be opened then, `configure` itself falls back to software.
  const bool toSoftware = !isUsingSoftwareFallback_;
  const VideoConfig config = *lastConfig_;
  const long count = consecutiveDecodeErrors_;
  guard.unlock();

  if (toSoftware) {
    setUpLines_.write("switching to software", clock_.nowMicros(), logInfo,
                      VideoCodecLog::format("consecutive HW decode failures (%ld); switching to software fallback", count));
  } else {
    setUpLines_.write("switching to hardware", clock_.nowMicros(), logInfo,
                      "software decoder failing too; returning to hardware decoder");
  }
  // Done on a queue because this may be running inside `decode` or a back end's callback, and
  // `configure` replaces that very back end.
  std::weak_ptr<VideoDecoder> weak = weak_from_this();
  fallbackQueue_.async([weak, config, toSoftware] {
    auto self = weak.lock();
    if (!self) return;
    try {
      self->configure(config, toSoftware);
    } catch (const std::exception& error) {
      self->setUpLines_.write(
          "fallback unavailable", self->clock_.nowMicros(), logError,
          VideoCodecLog::format("decoder fallback unavailable (%s); keeping current decoder", error.what()));
      // The old decoder stays, so it gets a new full run of failures before the next attempt. This
      // guard ends with the block, before the same mutex is locked again below.
      std::lock_guard guard(self->stateLock_);
      self->consecutiveDecodeErrors_ = 0;
      self->awaitingKeyframe_ = true;
    }
    // The flag is cleared and the count checked under one lock, so no failure can slip in between
    // and be missed.
    std::unique_lock guard(self->stateLock_);
    self->fallbackScheduled_ = false;
    // The new decoder may have failed often enough already while the switch was finishing.
    self->scheduleFallbackIfDue(guard);
  });
}

}  // namespace kelvarin
