// Encode and decode cost per 1280x720 and 1920x1080 frame with libx264 / libavcodec's h264, through our
// wrappers (VideoEncoder + its libx264 back end; VideoDecoder + its libavcodec back end, NV12 out) and
// through libavcodec called directly with the same settings on the same frames in the same run.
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

// libavcodec's libx264 with the settings our back end gives libx264.
struct DirectEncoder {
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
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context->priv_data, "profile", "main", 0);
    av_opt_set(context->priv_data, "forced-idr", "1", 0);
    av_opt_set(context->priv_data, "x264-params", "scenecut=0", 0);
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

// libavcodec's h264 decoder in low-delay mode, as our back end opens it.
struct DirectDecoder {
  AVCodecContext* context = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();

  explicit DirectDecoder(const Bytes& extradata) {
    context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE;
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(extradata.begin(), extradata.end(), context->extradata);
    context->extradata_size = static_cast<int>(extradata.size());
    if (avcodec_open2(context, nullptr, nullptr) < 0) throw std::runtime_error("h264 decoder did not open");
  }
  ~DirectDecoder() {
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
      direct = std::make_unique<DirectDecoder>(extradata);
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
