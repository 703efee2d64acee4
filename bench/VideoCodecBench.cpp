// Encode and decode cost per 1280x720 and 1920x1080 frame with libx264 / libavcodec's h264, through our
// wrappers (VideoEncoder + its libx264 back end; VideoDecoder + its libavcodec back end, NV12 out) and
// through libavcodec called directly with the same settings on the same frames in the same run: the same
// x264 parameters (preset, tune, four slice threads, constant frame rate, rate control, key-frame
// interval, VUI) and the same decoder (low delay, slice threads, as many as libavcodec picks, NV12 out for
// the renderer). What remains is what our wrappers add: the hand-off to and from the codec's
// thread, the sample layout, the parameter-set bookkeeping.
// Counters: *_ms per frame each way, and ratio = ours / direct.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "KelvarinCore/VideoDecoder.h"
#include "PairTimer.h"
#include "KelvarinHostKit/VideoEncoder.h"
#include "KelvarinPlatform/Linux/LinuxVideoDecoderFactory.h"
#include "KelvarinPlatform/Linux/LinuxVideoEncoderFactory.h"
#include "KelvarinProtocol/H26xBitstream.h"

namespace {

using kelvarin::Bytes;
using kelvarin::platform::PixelBuffer;
using kelvarin::platform::PixelFormat;

constexpr int kFrames = 60;
constexpr int kFrameRate = 60;
constexpr std::int64_t kBitrate = 8'000'000;
constexpr std::uint64_t kFrameMicros = 16'667;

// Moving bars and a gradient: every frame differs, as a scrolling desktop does.
std::vector<PixelBuffer> makeFrames(int width, int height) {
  std::vector<PixelBuffer> frames;
  for (int n = 0; n < kFrames; ++n) {
    PixelBuffer p = PixelBuffer::allocate(PixelFormat::NV12, width, height);
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = p.planes[0].data + y * p.planes[0].stride;
      for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(16 + ((x + n * 8) / 32 % 2) * 120 + (y * 80 / height));
    }
    for (int y = 0; y < p.planes[1].height; ++y) {
      std::uint8_t* row = p.planes[1].data + y * p.planes[1].stride;
      for (int x = 0; x < p.planes[1].width * 2; ++x) row[x] = static_cast<std::uint8_t>(96 + ((x + y + n) % 64));
    }
    frames.push_back(std::move(p));
  }
  return frames;
}

// libavcodec's libx264 with the settings our back end gives libx264 (X264VideoEncoder::open for a 4:2:0
// SDR stream): ultrafast + zerolatency, four slice threads, no scene cuts, intra refresh or B-frames,
// rate control by the nominal frame rate, ABR with a one-second VBV at the average rate, BT.709 VUI in
// video range, headers before every key frame, Annex-B without AUDs, Main profile.
struct DirectEncoder {
  static constexpr int kSliceThreads = 4;
  AVCodecContext* context = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();

  DirectEncoder(int width, int height) {
    context = avcodec_alloc_context3(avcodec_find_encoder_by_name("libx264"));
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_NV12;
    context->time_base = {1, 1'000'000};
    context->framerate = {kFrameRate, 1};
    context->gop_size = kFrameRate * 10;
    context->max_b_frames = 0;
    context->bit_rate = kBitrate;
    context->rc_max_rate = kBitrate;
    context->rc_buffer_size = static_cast<int>(kBitrate);
    context->thread_count = kSliceThreads;
    context->thread_type = FF_THREAD_SLICE;
    context->color_range = AVCOL_RANGE_MPEG;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context->priv_data, "profile", "main", 0);
    av_opt_set(context->priv_data, "forced-idr", "1", 0);
    av_opt_set(context->priv_data, "x264-params",
               "scenecut=0:intra-refresh=0:force-cfr=1:repeat-headers=1:annexb=1:aud=0", 0);
    if (avcodec_open2(context, nullptr, nullptr) < 0) throw std::runtime_error("libx264 did not open");
    frame->format = AV_PIX_FMT_NV12;
    frame->width = width;
    frame->height = height;
  }
  ~DirectEncoder() {
    avcodec_free_context(&context);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
  std::size_t encode(const PixelBuffer& p, std::int64_t pts) {
    for (int i = 0; i < 2; ++i) {
      frame->data[i] = p.planes[static_cast<std::size_t>(i)].data;
      frame->linesize[i] = p.planes[static_cast<std::size_t>(i)].stride;
    }
    frame->pts = pts;
    avcodec_send_frame(context, frame);
    std::size_t bytes = 0;
    while (avcodec_receive_packet(context, packet) == 0) {
      bytes += static_cast<std::size_t>(packet->size);
      av_packet_unref(packet);
    }
    return bytes;
  }
};

// libavcodec's h264 decoder as our back end opens it (low delay, slice threads, as many as libavcodec
// picks), each picture converted to NV12 for the renderer by one swscale pass (our back end interleaves the
// chroma planes itself).
struct DirectDecoder {
  AVCodecContext* context = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  SwsContext* scaler = nullptr;
  PixelBuffer picture;

  DirectDecoder(const Bytes& extradata, int width, int height)
      : picture(PixelBuffer::allocate(PixelFormat::NV12, width, height)) {
    context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = 0;
    context->width = width;
    context->height = height;
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(extradata.begin(), extradata.end(), context->extradata);
    context->extradata_size = static_cast<int>(extradata.size());
    if (avcodec_open2(context, nullptr, nullptr) < 0) throw std::runtime_error("h264 decoder did not open");
  }
  ~DirectDecoder() {
    sws_freeContext(scaler);
    avcodec_free_context(&context);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
  int decode(const Bytes& annexB) {
    av_new_packet(packet, static_cast<int>(annexB.size()));
    std::copy(annexB.begin(), annexB.end(), packet->data);
    avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    int pictures = 0;
    while (avcodec_receive_frame(context, frame) == 0) {
      scaler = sws_getCachedContext(scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                    picture.width, picture.height, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr,
                                    nullptr);
      std::uint8_t* planes[4] = {picture.planes[0].data, picture.planes[1].data, nullptr, nullptr};
      int strides[4] = {picture.planes[0].stride, picture.planes[1].stride, 0, 0};
      sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
      ++pictures;
      av_frame_unref(frame);
    }
    return pictures;
  }
};

// The encoder and decoder are declared last so they (and their threads) go first.
struct OurEncoder {
  kelvarin::platform::LinuxVideoEncoderFactory factory;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<kelvarin::VideoEncoder::EncodedFrame> frames;
  std::shared_ptr<kelvarin::VideoEncoder> encoder;

  OurEncoder(int width, int height) {
    kelvarin::VideoEncoder::Configuration c;
    c.width = width;
    c.height = height;
    c.frameRate = kFrameRate;
    c.bitrate = kBitrate;
    c.keyframeIntervalSeconds = 10;
    encoder = std::make_shared<kelvarin::VideoEncoder>(c, factory);
    encoder->onEncodedFrame = [this](const kelvarin::VideoEncoder::EncodedFrame& f) {
      std::lock_guard guard(mutex);
      frames.push_back(f);
      changed.notify_all();
    };
    encoder->start();
  }
  void encode(const PixelBuffer& p, std::uint64_t pts) {
    std::unique_lock guard(mutex);
    const std::size_t before = frames.size();
    guard.unlock();
    encoder->encode(p, pts);
    guard.lock();
    changed.wait(guard, [&] { return frames.size() > before; });
  }
};

struct OurDecoder {
  kelvarin::platform::LinuxVideoDecoderFactory factory;
  std::mutex mutex;
  std::condition_variable changed;
  int pictures = 0;
  std::shared_ptr<kelvarin::VideoDecoder> decoder = std::make_shared<kelvarin::VideoDecoder>(factory);

  OurDecoder() {
    decoder->onDecodedFrame = [this](const kelvarin::VideoDecoder::DecodedFrame&) {
      std::lock_guard guard(mutex);
      ++pictures;
      changed.notify_all();
    };
  }
  void decode(const kelvarin::VideoEncoder::EncodedFrame& f) {
    std::unique_lock guard(mutex);
    const int before = pictures;
    guard.unlock();
    decoder->decode(f.data, f.presentationTimeMicros, f.isKeyframe);
    guard.lock();
    changed.wait(guard, [&] { return pictures > before; });
  }
};

void BM_H264Encode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const auto frames = makeFrames(width, height);
  OurEncoder ours(width, height);
  DirectEncoder direct(width, height);
  kelvarin::bench::PairTimer<> timer;
  for (auto _ : state) {
    const auto& frame = frames[static_cast<std::size_t>(timer.rounds % kFrames)];
    const auto pts = static_cast<std::uint64_t>(timer.rounds) * kFrameMicros;
    timer.run([&] { ours.encode(frame, pts); },
              [&] { benchmark::DoNotOptimize(direct.encode(frame, static_cast<std::int64_t>(pts))); });
  }
  timer.report(state, "libavcodec");
}

void BM_H264Decode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const auto pictures = makeFrames(width, height);
  OurEncoder source(width, height);
  for (int i = 0; i < kFrames; ++i) source.encode(pictures[static_cast<std::size_t>(i)], i * kFrameMicros);
  const auto& stream = source.frames;

  kelvarin::VideoConfig config;
  config.codec = kelvarin::VideoCodec::h264;
  config.width = width;
  config.height = height;
  config.nalUnitHeaderLength = 4;
  config.parameterSets = *stream.front().parameterSets;
  config.frameRate = kFrameRate;
  std::vector<Bytes> annexB;
  for (const auto& f : stream) annexB.push_back(*kelvarin::H26xBitstream::lengthPrefixedToAnnexB(f.data, 4));
  const Bytes extradata = *kelvarin::H26xBitstream::parameterSetsToAnnexB(config.parameterSets);

  kelvarin::bench::PairTimer<> timer;
  std::unique_ptr<OurDecoder> ours;
  std::unique_ptr<DirectDecoder> direct;
  for (auto _ : state) {
    const auto index = static_cast<std::size_t>(timer.rounds % kFrames);
    if (index == 0) {  // each pass over the stream starts from its key frame with fresh decoders
      state.PauseTiming();
      ours = std::make_unique<OurDecoder>();
      ours->decoder->configure(config, false);
      direct = std::make_unique<DirectDecoder>(extradata, width, height);
      state.ResumeTiming();
    }
    timer.run([&] { ours->decode(stream[index]); },
              [&] { benchmark::DoNotOptimize(direct->decode(annexB[index])); });
  }
  timer.report(state, "libavcodec");
}

BENCHMARK(BM_H264Encode)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->Iterations(240);
BENCHMARK(BM_H264Decode)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->Iterations(240);

}  // namespace
