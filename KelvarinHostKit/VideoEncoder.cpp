/*
 * Turns captured pixel buffers into encoded frames for a streaming client, through a compressor
 * opened by a platform factory. start() opens it with fallbacks, encode() submits buffers, and
 * finished packets come back through handle(), which repackages them, adds parameter sets and
 * calls onEncodedFrame. The session, the configuration and the key frame flags are shared between
 * threads under lock_. Calls that submit or drain frames are made on a local shared_ptr after the
 * lock is released, because handle() takes the same lock.
 */
#include "KelvarinHostKit/VideoEncoder.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "KelvarinCore/VideoCodecLog.h"
#include "KelvarinProtocol/Av1Bitstream.h"
#include "KelvarinProtocol/H26xBitstream.h"

namespace kelvarin {
namespace {

using platform::VideoCodecKind;
using platform::VideoEncoderFactory;
using platform::VideoEncoderProfile;
using platform::VideoEncoderProperty;

const VideoCodecLog codecLog("encoder");
// Whole seconds between key frames never exceed an hour (keeps the frame count far from overflow).
constexpr double kMaxKeyframeIntervalSeconds = 3600;
// Status for a size the encoder cannot take (not a positive 32-bit value).
constexpr int kInvalidSizeStatus = -EINVAL;

struct PropertyRule {
  const char* key;
  bool required;
};

// Gives the name used in logs and errors, and whether a failure to set the property stops the
// start. The return after the switch serves only values outside the enumeration.
PropertyRule ruleFor(VideoEncoderProperty property) {
  switch (property) {
    case VideoEncoderProperty::realTime: return {"RealTime", true};
    case VideoEncoderProperty::noFrameReordering: return {"AllowFrameReordering", true};
    case VideoEncoderProperty::temporalCompression: return {"AllowTemporalCompression", true};
    case VideoEncoderProperty::profile: return {"ProfileLevel", true};
    case VideoEncoderProperty::colorPrimaries: return {"ColorPrimaries", false};
    case VideoEncoderProperty::transferFunction: return {"TransferFunction", false};
    case VideoEncoderProperty::matrix: return {"YCbCrMatrix", false};
    case VideoEncoderProperty::frameRate: return {"ExpectedFrameRate", true};
    case VideoEncoderProperty::maxKeyframeInterval: return {"MaxKeyFrameInterval", true};
    case VideoEncoderProperty::averageBitRate: return {"AverageBitRate", true};
    case VideoEncoderProperty::dataRateLimits: return {"DataRateLimits", false};
    case VideoEncoderProperty::speedOverQuality: return {"PrioritizeEncodingSpeedOverQuality", false};
  }
  return {"?", false};
}

// startLocked() checks width and height with this first, so the narrowing casts in settingsFor()
// lose nothing.
bool fitsInt32(std::int64_t v) { return v > 0 && v <= std::numeric_limits<std::int32_t>::max(); }

// A refusal can show in two ways: the open fails outright, or it succeeds and lists the profile
// among the properties that were not set.
bool profileRefused(const VideoEncoderFactory::Opened& opened) {
  if (opened.status != 0) return true;
  return std::any_of(opened.properties.begin(), opened.properties.end(),
                     [](const auto& p) { return p.property == VideoEncoderProperty::profile && p.status != 0; });
}

}  // namespace

// ---- errors ---------------------------------------------------------------------------------------

VideoEncoder::EncoderError::EncoderError(Case c, std::string key, std::int32_t status, std::string description)
    : case_(c), key_(std::move(key)), status_(status), description_(std::move(description)) {}

VideoEncoder::EncoderError VideoEncoder::EncoderError::sessionCreation(std::int32_t status) {
  return {Case::sessionCreation, {}, status, "video encoder open failed (" + std::to_string(status) + ")"};
}
VideoEncoder::EncoderError VideoEncoder::EncoderError::propertyFailure(std::string key, std::int32_t status) {
  std::string description = "failed to set " + key + " (" + std::to_string(status) + ")";
  return {Case::propertyFailure, std::move(key), status, std::move(description)};
}
VideoEncoder::EncoderError VideoEncoder::EncoderError::unsupportedPixelBuffer() {
  return {Case::unsupportedPixelBuffer, {}, 0, "capture sample buffer had no image buffer"};
}

// ---- codec discovery ------------------------------------------------------------------------------

std::vector<VideoCodec> VideoEncoder::supportedCodecs(platform::VideoEncoderFactory& factory) {
  std::vector<VideoCodec> codecs;
  if (factory.encodesInRealTime(VideoCodecKind::av1)) codecs.push_back(VideoCodec::av1);
  if (factory.encodesInRealTime(VideoCodecKind::hevc)) codecs.push_back(VideoCodec::h265);
  // H.264 is added without asking the factory, so the list is never empty and the order stays AV1,
  // H.265, H.264.
  codecs.push_back(VideoCodec::h264);
  return codecs;
}

// H.264 alone is not enough, since settingsFor() gives it eight-bit samples even for HDR10.
bool VideoEncoder::supportsHDR10(platform::VideoEncoderFactory& factory) {
  const auto codecs = supportedCodecs(factory);
  return std::find(codecs.begin(), codecs.end(), VideoCodec::h265) != codecs.end() ||
         std::find(codecs.begin(), codecs.end(), VideoCodec::av1) != codecs.end();
}

// ---- settings -------------------------------------------------------------------------------------

platform::VideoEncoderSettings VideoEncoder::settingsFor(const Configuration& c) {
  const bool hdr10 = c.dynamicRange == VideoDynamicRange::hdr10;
  const bool yuv444 = c.colorMode == VideoColorMode::yuv444;
  platform::VideoEncoderSettings s;
  s.codec = VideoCodecLog::kindOf(c.codec);
  s.width = static_cast<int>(c.width);
  s.height = static_cast<int>(c.height);
  // The capture formats: x420 (P010) for HDR10 whatever the colour mode, else BGRA for 4:4:4, NV12 for 4:2:0.
  s.sourceFormat = hdr10 ? platform::PixelFormat::P010
                         : (yuv444 ? platform::PixelFormat::BGRA : platform::PixelFormat::NV12);
  // H.264 Main/High carry 8-bit samples; HEVC and AV1 keep HDR10's ten bits.
  s.tenBit = hdr10 && c.codec != VideoCodec::h264;
  s.hdr10ColorTags = hdr10;
  switch (c.codec) {
    case VideoCodec::h264:
      s.profile = yuv444 ? VideoEncoderProfile::h264High : VideoEncoderProfile::h264Main;
      break;
    case VideoCodec::h265:
      // HDR10 wins over 4:4:4 here, as it does in the choice of source format above.
      s.profile = hdr10 ? VideoEncoderProfile::hevcMain10
                        : (yuv444 ? VideoEncoderProfile::hevcMain444 : VideoEncoderProfile::hevcMain);
      break;
    case VideoCodec::av1: s.profile = VideoEncoderProfile::automatic; break;
  }
  s.frameRate = static_cast<int>(std::clamp<std::int64_t>(c.frameRate, 1, std::numeric_limits<int>::max()));
  // Fractions are dropped and anything below one second counts as one: 2.9 seconds at 60 frames
  // per second gives 2 * 60 = 120 frames, and 0.5 seconds gives 60.
  double seconds = std::trunc(c.keyframeIntervalSeconds);
  if (!(seconds >= 1)) seconds = 1;  // also NaN
  seconds = std::min(seconds, kMaxKeyframeIntervalSeconds);
  // Multiplied in 64 bits, because a very large frame rate times 3600 would overflow an int; the
  // result is capped on the next line.
  const std::int64_t interval = static_cast<std::int64_t>(s.frameRate) * static_cast<std::int64_t>(seconds);
  s.maxKeyframeInterval = static_cast<int>(std::min<std::int64_t>(interval, std::numeric_limits<int>::max()));
  s.averageBitRate = c.bitrate;
  // Bits to bytes: 8,000,000 bits per second gives a limit of 1,000,000 bytes per second.
  s.dataRateLimitBytesPerSecond = c.bitrate / 8;
  s.speedOverQuality = !yuv444;
  s.lowLatencyRateControl = c.preferLowLatencyRateControl;
  s.hardwareAccelerated = c.requireHardware;
  return s;
}

// ---- lifecycle ------------------------------------------------------------------------------------

VideoEncoder::VideoEncoder(Configuration configuration, platform::VideoEncoderFactory& factory, const Clock& clock)
    : factory_(factory), clock_(clock), configuration_(configuration) {}

// Packets that drain during destruction are dropped, since the weak pointer held by the callback
// can no longer be locked.
VideoEncoder::~VideoEncoder() { stop(); }

void VideoEncoder::start() {
  std::lock_guard guard(lock_);
  // A second start() on a running encoder does nothing; new settings go in through reconfigure().
  if (session_) return;
  startLocked();
}

platform::VideoEncoderFactory::Opened VideoEncoder::openCompressor(const platform::VideoEncoderSettings& settings) {
  // A weak pointer, so the back end does not keep the encoder alive. The encoder must be owned by
  // a shared_ptr: otherwise this pointer is empty and packets are silently dropped.
  std::weak_ptr<VideoEncoder> weak = weak_from_this();
  return factory_.open(settings, [weak](platform::EncodedPacket packet) {
    // The last reference may go here, on the back end's own thread: the back end allows that.
    if (auto self = weak.lock()) self->handle(std::move(packet));
  });
}

// Opens a compressor for configuration_ and installs it as session_; the caller holds lock_ and
// has made sure that session_ is empty. The fallbacks run in a fixed order: without low-latency
// rate control, then HEVC for AV1, then Main for 4:4:4 HEVC. Each one starts from what the
// previous attempt left in settings and opened. If it throws, session_ stays empty.
void VideoEncoder::startLocked() {
  if (!fitsInt32(configuration_.width) || !fitsInt32(configuration_.height)) {
    throw EncoderError::sessionCreation(kInvalidSizeStatus);
  }
  auto settings = settingsFor(configuration_);
  auto opened = openCompressor(settings);
  if (opened.status != 0 && configuration_.preferLowLatencyRateControl) {
    settings.lowLatencyRateControl = false;
    codecLog.info(VideoCodecLog::format("video encoder open failed (%d); retrying without low-latency rate control", opened.status));
    opened = openCompressor(settings);
  }
  if (opened.status != 0 && configuration_.codec == VideoCodec::av1) {
    codecLog.info(VideoCodecLog::format("AV1 encoder unavailable (%d); falling back to HEVC", opened.status));
    // Changed in the stored configuration, not just in settings: handle() reads the codec there to
    // parse and label packets, and a later start() or reconfigure() goes straight to HEVC.
    configuration_.codec = VideoCodec::h265;
    const bool hardware = settings.hardwareAccelerated;
    settings = settingsFor(configuration_);
    // settingsFor() may have switched this back on from the configuration, although the retry
    // above had already given it up.
    settings.lowLatencyRateControl = false;
    settings.hardwareAccelerated = hardware;
    opened = openCompressor(settings);
  }
  // 4:4:4 HEVC where the encoder refuses it: the Main profile instead, without a word.
  if (settings.profile == VideoEncoderProfile::hevcMain444 && profileRefused(opened)) {
    // Any failed open of a 4:4:4 HEVC session gets this last try, including one reached by falling
    // back from AV1.
    settings.profile = VideoEncoderProfile::hevcMain;
    opened = openCompressor(settings);
  }
  if (opened.status != 0 || !opened.backend) throw EncoderError::sessionCreation(opened.status);

  // Shared ownership lets encode() and others keep using the compressor outside the lock while
  // stop() takes it out of session_.
  std::shared_ptr<platform::VideoEncoderBackend> backend = std::move(opened.backend);
  for (const auto& [property, status] : opened.properties) {
    if (status == 0) continue;
    const PropertyRule rule = ruleFor(property);
    // Tested before the required flag, so even a required property may be unsupported; only some
    // other failure of a required one ends the start.
    if (status == VideoEncoderFactory::kPropertyUnsupported) {
      codecLog.info(VideoCodecLog::format("encoder does not support %s; using default", rule.key));
    } else if (rule.required) {
      backend->completeFramesAndClose();
      throw EncoderError::propertyFailure(rule.key, status);
    } else {
      codecLog.info(VideoCodecLog::format("optional encoder property %s failed (%d); continuing", rule.key, status));
    }
  }
  session_ = std::move(backend);
  // A new compressor shares no state with the previous one: its first frame must be a key frame,
  // and its parameter sets have to be sent again.
  emittedParameterSets_ = false;
  pendingKeyframe_ = true;
  codecLog.info(VideoCodecLog::format("encoder ready: %s %s %s %ldx%ld @%ldfps %ld kbps", VideoCodecLog::upperCaseName(configuration_.codec).c_str(),
                 std::string(toString(configuration_.colorMode)).c_str(),
                 std::string(toString(configuration_.dynamicRange)).c_str(), static_cast<long>(configuration_.width),
                 static_cast<long>(configuration_.height), static_cast<long>(configuration_.frameRate),
                 static_cast<long>(configuration_.bitrate / 1000)));
}

// Empties session_ under the lock, so later encode() calls return at once, then drains the
// compressor without it. Calling it again is harmless, and the configuration is kept for another
// start().
void VideoEncoder::stop() {
  std::shared_ptr<platform::VideoEncoderBackend> session;
  {
    std::lock_guard guard(lock_);
    session = std::move(session_);
    session_.reset();
  }
  if (session) session->completeFramesAndClose();
}

// Replaces the compressor by one of the new size; a missing frame rate or bitrate keeps its
// current value. A stopped encoder is started by this too. When opening fails, the exception
// leaves it stopped with the new values stored.
void VideoEncoder::reconfigure(std::int64_t width, std::int64_t height, std::optional<std::int64_t> frameRate,
                               std::optional<std::int64_t> bitrate) {
  // The old compressor is drained outside the lock: its last packets come back through handle(), which
  // takes the lock.
  std::shared_ptr<platform::VideoEncoderBackend> old;
  {
    std::lock_guard guard(lock_);
    old = std::move(session_);
    session_.reset();
  }
  // Drained before startLocked() runs: a late packet of the old compressor could otherwise set
  // emittedParameterSets_ again after it was cleared for the new one.
  if (old) old->completeFramesAndClose();
  old.reset();
  std::lock_guard guard(lock_);
  configuration_.width = width;
  configuration_.height = height;
  if (frameRate) configuration_.frameRate = *frameRate;
  if (bitrate) configuration_.bitrate = *bitrate;
  startLocked();
}

// ---- frames ---------------------------------------------------------------------------------------

void VideoEncoder::encode(const platform::PixelBuffer& pixelBuffer, std::uint64_t presentationTimeMicros) {
  std::shared_ptr<platform::VideoEncoderBackend> session;
  bool forced = false;
  {
    std::lock_guard guard(lock_);
    if (!session_) return;
    // startLocked() does not reset frameCounter_, so after a restart it is pendingKeyframe_ that
    // forces the key frame.
    forced = pendingKeyframe_ || frameCounter_ == 0;
    // Cleared under the lock before the submit, so a request arriving meanwhile sets it again and
    // applies to the next frame.
    if (forced) pendingKeyframe_ = false;
    ++frameCounter_;
    session = session_;
  }
  const int status = session->submit(pixelBuffer, presentationTimeMicros, forced);
  if (status != 0) codecLog.error(VideoCodecLog::format("video frame encode failed (%d)", status));
}

void VideoEncoder::requestKeyframe() {
  std::lock_guard guard(lock_);
  // Only a flag: several requests before the next encode() produce one forced key frame, and a
  // request made while stopped waits for a session.
  pendingKeyframe_ = true;
}

void VideoEncoder::updateBitrate(std::int64_t bitrate) {
  std::shared_ptr<platform::VideoEncoderBackend> session;
  std::int64_t value = 0;
  {
    std::lock_guard guard(lock_);
    if (!session_) return;
    // The raised value is what gets stored, so a later reconfigure() without a bitrate opens the
    // new compressor with it. While stopped, the call changes nothing.
    value = std::max(bitrate, kMinimumBitrate);
    configuration_.bitrate = value;
    session = session_;
  }
  // The second value is the limit in bytes per second, in the same ratio as in settingsFor().
  session->setBitrate(value, value / 8);
}

bool VideoEncoder::supportsRefinement() const {
  std::lock_guard guard(lock_);
  return session_ && session_->supportsRefinement();
}

// Leaves pendingKeyframe_ and frameCounter_ alone, so a waiting key frame request is still met by
// the next encode(). Without a session, or with a back end that cannot refine, it does nothing.
void VideoEncoder::encodeRefinement(const platform::PixelBuffer& pixelBuffer, std::uint64_t presentationTimeMicros,
                                    int maxFrameQP) {
  std::shared_ptr<platform::VideoEncoderBackend> session;
  {
    std::lock_guard guard(lock_);
    session = session_;
  }
  if (!session || !session->supportsRefinement()) return;
  session->refine(pixelBuffer, presentationTimeMicros, maxFrameQP);
}

std::optional<std::vector<Bytes>> VideoEncoder::parameterSets(VideoCodec codec, ByteView packet) {
  if (codec == VideoCodec::av1) {
    // One element: the av1C record, or an empty one when the packet carries no sequence header.
    return std::vector<Bytes>{Av1Bitstream::configurationRecord(packet).value_or(Bytes{})};
  }
  std::vector<Bytes> sets;
  for (ByteView nal : H26xBitstream::splitAnnexB(packet)) {
    // Copied, because the pieces are views into the packet and the result must outlive it.
    if (H26xBitstream::isParameterSet(codec, nal)) sets.emplace_back(nal.begin(), nal.end());
  }
  // No value tells handle() that nothing was found, so it leaves emittedParameterSets_ unset and
  // searches the next packet too.
  if (sets.empty()) return std::nullopt;
  return sets;
}

// Receives packets from the back end's callback. It copies the shared fields under a short lock
// and then parses without it, so encode() is not held up by a large frame.
void VideoEncoder::handle(platform::EncodedPacket packet) {
  VideoCodec codec;
  VideoColorMode colorMode;
  VideoDynamicRange dynamicRange;
  bool emitted = false;
  {
    std::lock_guard guard(lock_);
    codec = configuration_.codec;
    colorMode = configuration_.colorMode;
    dynamicRange = configuration_.dynamicRange;
    emitted = emittedParameterSets_;
  }
  EncodedFrame frame;
  if (codec == VideoCodec::av1) {
    auto stripped = Av1Bitstream::stripTemporalDelimiters(packet.data);
    if (!stripped) return;  // not a sequence of OBUs: nothing a decoder could use
    frame.data = std::move(*stripped);
  } else {
    frame.data = H26xBitstream::packSample(codec, packet.data).data;
  }
  if (frame.data.empty()) return;
  // Until the first sets have gone out, packets not marked as key frames are searched as well.
  if (packet.isKeyframe || !emitted) {
    // Takes the raw packet, not frame.data: for H.264 and HEVC the search splits Annex B data, and
    // frame.data has been repacked by then.
    frame.parameterSets = parameterSets(codec, packet.data);
    if (frame.parameterSets) {
      std::lock_guard guard(lock_);
      emittedParameterSets_ = true;
    }
  }
  frame.codec = codec;
  frame.colorMode = colorMode;
  frame.dynamicRange = dynamicRange;
  frame.isKeyframe = packet.isKeyframe;
  frame.presentationTimeMicros = packet.presentationTimeMicros;
  frame.width = packet.width;
  frame.height = packet.height;
  const std::uint64_t now = clock_.nowMicros();
  // The times are unsigned, so a timestamp ahead of the clock would wrap to a huge duration; it
  // counts as 0 instead. A frame stamped 1,000,000 and finished at 1,004,500 took 4.5 ms. This
  // needs timestamps taken from the same time base as clock_.
  frame.encodeDurationMillis =
      packet.presentationTimeMicros > now ? 0.0 : static_cast<double>(now - packet.presentationTimeMicros) / 1000.0;
  // Called without lock_ held, so the callback may call requestKeyframe() or updateBitrate() on
  // this encoder.
  if (onEncodedFrame) onEncodedFrame(frame);
}

// ---- state ----------------------------------------------------------------------------------------

VideoEncoder::Configuration VideoEncoder::configuration() const {
  // The copy can differ from what the constructor was given: the codec after a fallback from AV1,
  // the bitrate after updateBitrate(), the size after reconfigure().
  std::lock_guard guard(lock_);
  return configuration_;
}

bool VideoEncoder::emittedParameterSets() const {
  std::lock_guard guard(lock_);
  return emittedParameterSets_;
}

bool VideoEncoder::isRunning() const {
  std::lock_guard guard(lock_);
  // False while reconfigure() drains the old compressor, and after a start that failed.
  return session_ != nullptr;
}

}  // namespace kelvarin
