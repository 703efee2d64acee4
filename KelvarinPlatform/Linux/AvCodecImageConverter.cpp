/*
 * Turns TIFF bytes into PNG bytes entirely in memory, in three steps: decode to a frame, convert
 * it to RGB or RGBA, encode that frame. Each step returns an empty result on failure, which ends
 * the conversion. Codec contexts, frames and packets live in owning pointers, so each early return
 * releases them.
 */
#include "KelvarinPlatform/Linux/AvCodecImageConverter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <memory>

#include "KelvarinPlatform/Linux/SwsFrameConverter.h"

namespace kelvarin::platform {

namespace {

// The libav free functions take the address of a pointer and null it; here that is the deleter's
// own parameter, which is enough because unique_ptr forgets its copy.
struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Context = std::unique_ptr<AVCodecContext, ContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

Frame decodeTIFF(std::span<const std::uint8_t> tiff) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_TIFF);
  // libavcodec counts packet bytes in an int, so the size must fit before the cast below.
  if (!codec || tiff.empty() || tiff.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  Context context(avcodec_alloc_context3(codec));
  if (!context) return nullptr;
  // Set before decoding so that the decoder itself refuses an oversized picture: the limit is
  // 67,108,864 pixels in total, whatever the shape.
  context->max_pixels = AvCodecImageConverter::maxPixels;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  // The decoder reads past the end of its input; av_new_packet adds the zeroed padding it needs.
  Packet packet(av_packet_alloc());
  if (!packet || av_new_packet(packet.get(), static_cast<int>(tiff.size())) < 0) return nullptr;
  std::memcpy(packet->data, tiff.data(), tiff.size());
  Frame frame(av_frame_alloc());
  if (!frame || avcodec_send_packet(context.get(), packet.get()) < 0) return nullptr;
  if (avcodec_receive_frame(context.get(), frame.get()) < 0) {
    // A null packet signals the end of input, which makes a decoder that held its picture back
    // release it on the second receive.
    avcodec_send_packet(context.get(), nullptr);
    if (avcodec_receive_frame(context.get(), frame.get()) < 0) return nullptr;
  }
  return frame;
}

// The picture in the RGB layout PNG stores: with alpha when the source has it.
Frame toPNGLayout(const AVFrame& source) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source.format));
  if (!descriptor) return nullptr;
  // Keeping RGB24 for sources without alpha avoids storing a needless fourth channel.
  const AVPixelFormat target = (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA) ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
  Frame frame(av_frame_alloc());
  if (!frame) return nullptr;
  frame->format = target;
  frame->width = source.width;
  frame->height = source.height;
  // Format and dimensions must be filled in first, as the buffer size is derived from them; 0 lets
  // libavutil choose the alignment.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  SwsFrameConverter converter;
  if (converter.convert(SwsImage::of(source, AVCOL_SPC_BT709), SwsImage::of(*frame, AVCOL_SPC_BT709)) < 0) {
    return nullptr;
  }
  return frame;
}

std::optional<std::vector<std::uint8_t>> encodePNG(const AVFrame& frame) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (!codec) return std::nullopt;
  Context context(avcodec_alloc_context3(codec));
  if (!context) return std::nullopt;
  context->width = frame.width;
  context->height = frame.height;
  context->pix_fmt = static_cast<AVPixelFormat>(frame.format);
  // A still picture has no timing, but the encoder wants a valid time base to open.
  context->time_base = AVRational{1, 1};
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return std::nullopt;
  Packet packet(av_packet_alloc());
  // The null frame flushes the encoder, so the single picture's packet is ready to be received at
  // once.
  if (!packet || avcodec_send_frame(context.get(), &frame) < 0 || avcodec_send_frame(context.get(), nullptr) < 0 ||
      avcodec_receive_packet(context.get(), packet.get()) < 0) {
    return std::nullopt;
  }
  // Copied out because the packet's memory is released on return.
  return std::vector<std::uint8_t>(packet->data, packet->data + packet->size);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AvCodecImageConverter::pngFromTIFF(std::span<const std::uint8_t> tiff) {
  const Frame decoded = decodeTIFF(tiff);
  if (!decoded || decoded->width <= 0 || decoded->height <= 0) return std::nullopt;
  const Frame rgb = toPNGLayout(*decoded);
  if (!rgb) return std::nullopt;
  return encodePNG(*rgb);
}

}  // namespace kelvarin::platform
