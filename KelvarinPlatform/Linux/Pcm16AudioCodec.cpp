/*
 * Converts between PCM in the caller's format and 16-bit little-endian blocks. The encoder picks
 * one of three paths: the resampling converter when rate or channel count differ, a plain copy for
 * 16-bit input, or its own float scaling. Each encode call returns at most one block, and the
 * decoder turns a block back into floats with the same scale factor.
 */
#include "KelvarinPlatform/Linux/Pcm16AudioCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "KelvarinPlatform/Linux/SwrAudioConverter.h"

namespace kelvarin::platform {

namespace {

// 2 to the 15th, the magnitude of the lowest 16-bit value: -32768 and -1.0 map onto each other
// exactly.
constexpr float kFullScale = 32768.0f;

class Pcm16EncoderBackend final : public AudioEncoderBackend {
 public:
  explicit Pcm16EncoderBackend(const AudioEncoderSettings& settings)
      : input_(settings.input), output_{AudioSampleFormat::int16, settings.sampleRate, settings.channels} {
    if (input_.sampleRate <= 0 || input_.channels <= 0 || output_.sampleRate <= 0 || output_.channels <= 0) {
      throw AudioCodecError("PCM16 converter failed: unsupported PCM format");
    }
    // The sample format is left out on purpose: a change from float to 16 bits alone needs no
    // converter.
    const bool sameLayout = input_.sampleRate == output_.sampleRate && input_.channels == output_.channels;
    if (!sameLayout) converter_.emplace(input_, output_);
  }

  std::vector<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> pcm) override {
    std::vector<std::uint8_t> block;
    if (converter_) {
      converter_->convert(pcm, block);
    } else if (input_.sampleFormat == AudioSampleFormat::int16) {
      // An odd last byte is half a sample and is cut off: 5 bytes become 4.
      block.assign(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(pcm.size() / 2 * 2));
    } else {
      const std::size_t samples = pcm.size() / sizeof(float);
      block.resize(samples * 2);
      for (std::size_t i = 0; i < samples; ++i) {
        float value;
        // The byte span need not be aligned for float, so the value is copied out instead of read
        // through a cast pointer.
        std::memcpy(&value, pcm.data() + i * sizeof value, sizeof value);
        // NaN and infinities become silence; 0.5 becomes 16384.
        const float scaled = std::isfinite(value) ? std::nearbyint(value * kFullScale) : 0.0f;
        // 1.0 scales to 32768, one more than the type holds, so it is clamped to 32767 before the
        // cast, which would be undefined out of range.
        const auto sample = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
        const auto bits = static_cast<std::uint16_t>(sample);
        block[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
        block[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
      }
    }
    std::vector<std::vector<std::uint8_t>> blocks;
    // Input without a whole sample gives no block, not an empty one.
    if (!block.empty()) blocks.push_back(std::move(block));
    return blocks;
  }

  std::vector<std::uint8_t> magicCookie() const override { return {}; }

 private:
  AudioFormat input_;
  AudioFormat output_;
  std::optional<SwrAudioConverter> converter_;
};

class Pcm16DecoderBackend final : public AudioDecoderBackend {
 public:
  explicit Pcm16DecoderBackend(const AudioDecoderSettings& settings) : channels_(settings.channels) {
    if (settings.sampleRate <= 0 || channels_ <= 0) throw AudioCodecError("PCM16 converter failed: unsupported PCM format");
  }

  int decode(std::span<const std::uint8_t> packet, std::span<float> out) override {
    // Only whole frames count: 7 bytes of stereo are one frame, and the last 3 bytes are ignored.
    const std::size_t frames = packet.size() / (2 * static_cast<std::size_t>(channels_));
    const std::size_t samples = frames * static_cast<std::size_t>(channels_);
    // Tested before the loop, so a refused block leaves the output untouched.
    if (samples > out.size()) throw AudioCodecError("PCM16 converter failed: the block does not fit");
    for (std::size_t i = 0; i < samples; ++i) {
      // Low byte first on any host: bytes 0x00 0x80 give 0x8000, which is -32768 as a signed value
      // and -1.0 as a float.
      const auto bits = static_cast<std::uint16_t>(packet[2 * i] | (packet[2 * i + 1] << 8));
      out[i] = static_cast<float>(static_cast<std::int16_t>(bits)) / kFullScale;
    }
    return static_cast<int>(frames);
  }

 private:
  int channels_;
};

}  // namespace

std::unique_ptr<AudioEncoderBackend> Pcm16AudioCodec::openEncoder(const AudioEncoderSettings& settings) {
  return std::make_unique<Pcm16EncoderBackend>(settings);
}

std::unique_ptr<AudioDecoderBackend> Pcm16AudioCodec::openDecoder(const AudioDecoderSettings& settings) {
  return std::make_unique<Pcm16DecoderBackend>(settings);
}

}  // namespace kelvarin::platform
