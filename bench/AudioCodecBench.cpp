// Cost of one audio packet each way through our wrappers (AudioEncoder and AudioPayloadDecoder on the
// libopus and libavcodec back ends) against libopus and libavcodec called directly with the same settings on
// the same PCM in the same run. Opus: 48 kHz stereo, 960 frames, 96 kbit/s; AAC-LC: 48 kHz stereo, 1,024
// frames, 128 kbit/s. Counters: *_us per packet each way, and ratio = ours / direct.
#include <benchmark/benchmark.h>

#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "KelvarinCore/AudioPayloadDecoder.h"
#include "KelvarinHostKit/AudioEncoder.h"
#include "KelvarinPlatform/Linux/LinuxAudioCodecFactory.h"
#include "PairTimer.h"

namespace {

using kelvarin::AudioCodec;
using kelvarin::AudioConfig;
using kelvarin::Bytes;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kPackets = 200;

// Music-like PCM: two tones and a little noise, interleaved stereo, `packets` × `frames` frames.
std::vector<float> makePcm(int frames, int packets) {
  // Size in samples, not frames: 960 frames in 200 packets of stereo make 384,000 floats.
  std::vector<float> pcm(static_cast<std::size_t>(frames * packets * kChannels));
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < pcm.size() / kChannels; ++i) {
    // The generator has a fixed start and wraps modulo 2^32, so every run and every benchmark gets
    // the same signal.
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / kRate;
    // The top 24 bits of the noise scale to 0 up to 1 and are centred, adding at most 0.01 either
    // way. The peak therefore stays near 0.51, well clear of clipping.
    const float value = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                           0.2 * std::sin(2 * std::numbers::pi * 1250 * t) +
                                           0.02 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
    pcm[2 * i] = value;
    // The right channel is the left one inverted, so the two channels differ and their sum is
    // silence.
    pcm[2 * i + 1] = -value;
  }
  return pcm;
}

kelvarin::platform::AudioSampleBuffer bufferOf(const std::vector<float>& pcm, int frames, int index) {
  kelvarin::platform::AudioSampleBuffer buffer;
  buffer.sampleRate = kRate;
  buffer.channels = kChannels;
  // The platform buffer holds raw bytes, so the interleaved floats are copied as they are: 960
  // stereo frames become 7,680 bytes. The index selects a packet and must stay below the number of
  // packets in the PCM.
  const auto* begin = reinterpret_cast<const std::uint8_t*>(pcm.data() + static_cast<std::size_t>(index * frames * kChannels));
  buffer.data.assign(begin, begin + static_cast<std::size_t>(frames * kChannels) * sizeof(float));
  return buffer;
}

void BM_OpusEncode(benchmark::State& state) {
  const auto pcm = makePcm(960, kPackets);
  kelvarin::platform::LinuxAudioEncoderFactory factory;
  kelvarin::AudioEncoder ours(AudioCodec::opus, factory);
  std::size_t oursBytes = 0, directBytes = 0;
  // Encoded output arrives through this callback, so it is set before the first encode. The sizes
  // are summed for the output comparison at the end.
  ours.onEncodedAudio = [&](const kelvarin::EncodedAudioFrame& frame) { oursBytes += frame.data.size(); };
  int error = 0;
  OpusEncoder* direct = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
  opus_encoder_ctl(direct, OPUS_SET_BITRATE(96000));
  std::vector<unsigned char> packet(4000);
  kelvarin::bench::PairTimer<std::micro> timer;
  int index = 0;
  for (auto _ : state) {
    // The input copy is made before the timed section, so neither side is charged for it. Both
    // encoders then receive the same samples, the wrapper as bytes and libopus as a pointer into
    // the PCM.
    const auto buffer = bufferOf(pcm, 960, index);
    const float* directPcm = pcm.data() + static_cast<std::size_t>(index * 960 * kChannels);
    timer.run([&] { ours.encode(buffer); },
              [&] { directBytes += static_cast<std::size_t>(opus_encode_float(direct, directPcm, 960, packet.data(), 4000)); });
    // After packet 199 the input starts again at 0. Encoder state carries across the jump, on both
    // sides alike.
    index = (index + 1) % kPackets;
  }
  opus_encoder_destroy(direct);
  timer.report(state, "libopus");
  // Near 1 when both encoders spend the same number of bytes. That guards the time ratio: a
  // wrapper running at another bitrate would show up here. At 96 kbit/s a 20 ms packet averages
  // about 240 bytes.
  state.counters["bytes_ratio"] = double(oursBytes) / double(directBytes);
}

void BM_OpusDecode(benchmark::State& state) {
  const auto pcm = makePcm(960, kPackets);
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(96000));
  std::vector<Bytes> packets;
  std::vector<unsigned char> packet(4000);
  // The packets are encoded once, before timing, by libopus itself. Both decoders thus get
  // identical input that does not depend on our encoder.
  for (int i = 0; i < kPackets; ++i) {
    const int bytes = opus_encode_float(encoder, pcm.data() + static_cast<std::size_t>(i * 960 * kChannels), 960, packet.data(), 4000);
    packets.emplace_back(packet.begin(), packet.begin() + bytes);
  }
  opus_encoder_destroy(encoder);
  kelvarin::platform::LinuxAudioDecoderFactory factory;
  kelvarin::AudioPayloadDecoder ours(factory, AudioConfig{.codec = AudioCodec::opus, .sampleRate = 48000, .channels = 2, .bitrate = 96000});
  OpusDecoder* direct = opus_decoder_create(kRate, kChannels, &error);
  // Holds exactly one decoded packet, 960 frames of two interleaved channels; the frame limit
  // passed to the decoder below is counted per channel.
  std::vector<float> out(960 * kChannels);
  kelvarin::bench::PairTimer<std::micro> timer;
  int index = 0;
  for (auto _ : state) {
    const Bytes& p = packets[static_cast<std::size_t>(index)];
    // DoNotOptimize keeps the results in use, so the compiler cannot drop the decoding. The
    // wrapper is the first of the two callables in each benchmark, and the direct library call the
    // second.
    timer.run([&] { benchmark::DoNotOptimize(ours.decode(p).size()); },
              [&] { benchmark::DoNotOptimize(opus_decode_float(direct, p.data(), static_cast<int>(p.size()), out.data(), 960, 0)); });
    index = (index + 1) % kPackets;
  }
  opus_decoder_destroy(direct);
  timer.report(state, "libopus");
}

// libavcodec's native AAC encoder with the settings our back end gives it, fed planar frames prepared ahead.
struct DirectAac {
  AVCodecContext* context = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  std::int64_t pts = 0;

  explicit DirectAac(bool encoder) {
    const AVCodec* codec = encoder ? avcodec_find_encoder_by_name("aac") : avcodec_find_decoder(AV_CODEC_ID_AAC);
    context = avcodec_alloc_context3(codec);
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = kRate;
    av_channel_layout_default(&context->ch_layout, kChannels);
    context->bit_rate = 128000;
    context->profile = FF_PROFILE_AAC_LOW;
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // One tick is one sample, which is why encode() advances pts by 1,024 per frame.
    context->time_base = {1, kRate};
    if (!encoder) {
      static const std::uint8_t asc[] = {0x11, 0x90};
      // The decoder needs its configuration before it is opened, since it is handed packets
      // without a stream header of their own. The memory must come from FFmpeg's allocator because
      // avcodec_free_context() frees it, and the zeroed padding is there because libavcodec may
      // read past the end.
      context->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof asc + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(context->extradata, asc, sizeof asc);
      context->extradata_size = sizeof asc;
    }
    if (avcodec_open2(context, codec, nullptr) < 0) throw std::runtime_error("aac did not open");
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = 1024;
    frame->sample_rate = kRate;
    av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    // Format, sample count and channel layout must be set first, as they determine the size of the
    // planes. A decoding instance skips this: avcodec_receive_frame() supplies the buffers.
    if (encoder) av_frame_get_buffer(frame, 0);
  }
  ~DirectAac() {
    avcodec_free_context(&context);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
  std::size_t encode(const std::vector<float>& left, const std::vector<float>& right) {
    // The encoder may still hold a reference to the buffer sent last time. This call replaces it
    // with a fresh one in that case, so that the copies below cannot alter queued audio. Each
    // input must hold at least 1,024 samples.
    av_frame_make_writable(frame);
    std::memcpy(frame->data[0], left.data(), 1024 * sizeof(float));
    std::memcpy(frame->data[1], right.data(), 1024 * sizeof(float));
    frame->pts = pts;
    pts += 1024;
    avcodec_send_frame(context, frame);
    std::size_t bytes = 0;
    // One frame in does not mean one packet out. The encoder looks ahead, so an early call can
    // return 0 bytes.
    while (avcodec_receive_packet(context, packet) == 0) {
      bytes += static_cast<std::size_t>(packet->size);
      av_packet_unref(packet);
    }
    return bytes;
  }
  int decode(const Bytes& data, std::vector<std::uint8_t>& padded) {
    // libavcodec requires zeroed padding after the input, so the packet is copied into a larger
    // buffer. The caller keeps that buffer between calls, which saves an allocation once it has
    // grown; the copy itself is part of the direct side's measured time.
    padded.assign(data.begin(), data.end());
    padded.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = padded.data();
    packet->size = static_cast<int>(data.size());
    avcodec_send_packet(context, packet);
    // The packet only borrowed the caller's buffer. Clearing the pointer keeps it from dangling
    // when that buffer is next resized.
    packet->data = nullptr;
    packet->size = 0;
    int frames = 0;
    while (avcodec_receive_frame(context, frame) == 0) {
      frames += frame->nb_samples;
      av_frame_unref(frame);
    }
    return frames;
  }
};

void BM_AacEncode(benchmark::State& state) {
  const auto pcm = makePcm(1024, kPackets);
  // The direct encoder takes one plane per channel, so the samples are separated ahead of time and
  // the split is not measured. Sample i of packet p comes from positions (p * 1024 + i) * 2 and
  // the one after.
  std::vector<std::vector<float>> left(kPackets, std::vector<float>(1024)), right = left;
  for (int p = 0; p < kPackets; ++p) {
    for (int i = 0; i < 1024; ++i) {
      left[static_cast<std::size_t>(p)][static_cast<std::size_t>(i)] = pcm[static_cast<std::size_t>((p * 1024 + i) * 2)];
      right[static_cast<std::size_t>(p)][static_cast<std::size_t>(i)] = pcm[static_cast<std::size_t>((p * 1024 + i) * 2 + 1)];
    }
  }
  kelvarin::platform::LinuxAudioEncoderFactory factory;
  kelvarin::AudioEncoder ours(AudioCodec::aacLC, factory);
  ours.onEncodedAudio = [](const kelvarin::EncodedAudioFrame& frame) { benchmark::DoNotOptimize(frame.data.size()); };
  DirectAac direct(true);
  kelvarin::bench::PairTimer<std::micro> timer;
  int index = 0;
  for (auto _ : state) {
    const auto buffer = bufferOf(pcm, 1024, index);
    const auto i = static_cast<std::size_t>(index);
    timer.run([&] { ours.encode(buffer); }, [&] { benchmark::DoNotOptimize(direct.encode(left[i], right[i])); });
    index = (index + 1) % kPackets;
  }
  timer.report(state, "libavcodec");
}

void BM_AacDecode(benchmark::State& state) {
  const auto pcm = makePcm(1024, kPackets);
  kelvarin::platform::LinuxAudioEncoderFactory encoders;
  kelvarin::AudioEncoder encoder(AudioCodec::aacLC, encoders);
  std::vector<Bytes> packets;
  std::optional<AudioConfig> config;
  // Both callbacks must be in place before the encoding loop, which fills the configuration and
  // the packets that the decoders below depend on.
  encoder.onAudioConfig = [&](const AudioConfig& c) { config = c; };
  encoder.onEncodedAudio = [&](const kelvarin::EncodedAudioFrame& frame) { packets.push_back(frame.data); };
  for (int i = 0; i < kPackets; ++i) encoder.encode(bufferOf(pcm, 1024, i));
  kelvarin::platform::LinuxAudioDecoderFactory factory;
  // Dereferencing requires that the encoder has reported its configuration during the loop above.
  kelvarin::AudioPayloadDecoder ours(factory, *config);
  DirectAac direct(false);
  std::vector<std::uint8_t> padded;
  kelvarin::bench::PairTimer<std::micro> timer;
  std::size_t index = 0;
  for (auto _ : state) {
    const Bytes& p = packets[index];
    timer.run([&] { benchmark::DoNotOptimize(ours.decode(p).size()); }, [&] { benchmark::DoNotOptimize(direct.decode(p, padded)); });
    // Wraps at the number of packets received, not at kPackets, because encoder delay can make the
    // two differ.
    index = (index + 1) % packets.size();
  }
  timer.report(state, "libavcodec");
}

}  // namespace

// The fixed count gives every benchmark the same amount of work: 4,000 iterations are 20 passes
// over 200 packets.
BENCHMARK(BM_OpusEncode)->Unit(benchmark::kMicrosecond)->Iterations(4000);
BENCHMARK(BM_OpusDecode)->Unit(benchmark::kMicrosecond)->Iterations(4000);
BENCHMARK(BM_AacEncode)->Unit(benchmark::kMicrosecond)->Iterations(4000);
BENCHMARK(BM_AacDecode)->Unit(benchmark::kMicrosecond)->Iterations(4000);
