/*
 * Converts interleaved PCM between two formats fixed at construction, using one libswresample
 * context for the converter's lifetime. The constructor either sets up that context or leaves it
 * null for equal formats, and `convert` takes the null as its sign to copy bytes unchanged. Since
 * the context carries samples over from call to call, the input must be fed in stream order.
 */
#include "KelvarinPlatform/Linux/SwrAudioConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <string>

#include "KelvarinPlatform/AudioCodec.h"

namespace kelvarin::platform {

namespace {

// Channel counts a default layout exists for.
constexpr int kMaxChannels = 64;

// Both are packed formats, with the channels interleaved in one buffer, which is why `convert`
// passes a single plane each way.
AVSampleFormat avFormat(AudioSampleFormat format) {
  return format == AudioSampleFormat::float32 ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
}

std::string avError(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

}  // namespace

// Frees the resampler even when the constructor throws halfway.
struct SwrAudioConverter::Context {
  SwrContext* swr = nullptr;
  ~Context() { swr_free(&swr); }
};

SwrAudioConverter::SwrAudioConverter(AudioFormat from, AudioFormat to) : from_(from), to_(to) {
  // Checked before the equality test, so an unsupported format throws even when no conversion
  // would be needed.
  for (const AudioFormat& format : {from, to}) {
    if (format.sampleRate <= 0 || format.channels <= 0 || format.channels > kMaxChannels) {
      throw AudioCodecError("swr_alloc_set_opts2 failed: unsupported PCM format");
    }
  }
  if (from == to) return;
  auto context = std::make_unique<Context>();
  AVChannelLayout inLayout, outLayout;
  av_channel_layout_default(&inLayout, from.channels);
  av_channel_layout_default(&outLayout, to.channels);
  int status = swr_alloc_set_opts2(&context->swr, &outLayout, avFormat(to.sampleFormat), to.sampleRate, &inLayout,
                                   avFormat(from.sampleFormat), from.sampleRate, 0, nullptr);
  // The resampler has its own copies of the layouts, so these can go before the status is looked
  // at.
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (status < 0) throw AudioCodecError("swr_alloc_set_opts2 failed: " + avError(status));
  if ((status = swr_init(context->swr)) < 0) throw AudioCodecError("swr_init failed: " + avError(status));
  context_ = std::move(context);
}

// Defined here because `Context` is an incomplete type in the header.
SwrAudioConverter::~SwrAudioConverter() = default;

void SwrAudioConverter::convert(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
  // A trailing partial frame is ignored: at 4 bytes a frame, 10 bytes give 2 frames and the last 2
  // bytes are dropped, not kept for the next call.
  const std::size_t inFrameBytes = static_cast<std::size_t>(from_.bytesPerFrame());
  const std::size_t frames = input.size() / inFrameBytes;
  if (!context_) {
    out.insert(out.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(frames * inFrameBytes));
    return;
  }
  if (frames == 0) return;
  // An upper bound that counts samples still held in the resampler; the real number is known only
  // after converting.
  const int capacity = swr_get_out_samples(context_->swr, static_cast<int>(frames));
  if (capacity < 0) throw AudioCodecError("swr_get_out_samples failed: " + avError(capacity));
  const std::size_t outFrameBytes = static_cast<std::size_t>(to_.bytesPerFrame());
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(capacity) * outFrameBytes);
  std::uint8_t* outPlanes[] = {out.data() + start};
  const std::uint8_t* inPlanes[] = {input.data()};
  const int converted = swr_convert(context_->swr, outPlanes, capacity, inPlanes, static_cast<int>(frames));
  if (converted < 0) {
    // Gives the caller back `out` as it was before the call.
    out.resize(start);
    throw AudioCodecError("swr_convert failed: " + avError(converted));
  }
  // Cuts the unused tail; `converted` may be 0 while the resampler is still filling its delay
  // line.
  out.resize(start + static_cast<std::size_t>(converted) * outFrameBytes);
}

}  // namespace kelvarin::platform
