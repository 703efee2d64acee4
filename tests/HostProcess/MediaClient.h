#pragma once

// The controller's media side as the client program has it, for tests of the real host: a UDP flow to the
// host's media port opened with the viewer's hello, sealed datagrams opened with its key, frames
// reassembled and decoded with libavcodec in order.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Host/ScriptedController.h"
#include "KelvarinCore/VideoDecoder.h"
#include "KelvarinPlatform/Linux/LinuxVideoDecoderFactory.h"
#include "KelvarinProtocol/VideoAssembler.h"

namespace kelvarin::test {

// A decoded picture's luma and chroma planes.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> luma, chroma;  // chroma interleaved Cb Cr at half size
  double averageLuma(int x, int y, int size) const {
    double sum = 0;
    for (int row = y; row < y + size; ++row) {
      for (int column = x; column < x + size; ++column) sum += luma[static_cast<std::size_t>(row * width + column)];
    }
    return sum / (size * size);
  }
  double averageChroma(int x, int y, int size, int which) const {
    double sum = 0;
    for (int row = y / 2; row < (y + size) / 2; ++row) {
      for (int column = x / 2; column < (x + size) / 2; ++column) {
        sum += chroma[static_cast<std::size_t>(row * width + 2 * column + which)];
      }
    }
    return sum / ((size / 2) * (size / 2));
  }
};

// The controller's media side: a UDP flow to the host, the frames reassembled and decoded in order.
class MediaClient {
 public:
  // `keepPictures` false: pictures are only counted (a long run would otherwise hold every one).
  MediaClient(ScriptedController& controller, std::uint16_t mediaPort, bool keepPictures = true)
      : controller_(controller), mediaPort_(mediaPort), keepPictures_(keepPictures) {
    const int buffer = 8 * 1024 * 1024;
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const Bytes hello = bytesOf("KELVARIN-HELLO|" + std::to_string(controller.crypto->sessionID()));
    socket_.sendTo(hello, mediaPort_);
    decoder_ = std::make_shared<VideoDecoder>(factory_);
    decoder_->onDecodedFrame = [this](const VideoDecoder::DecodedFrame& frame) {
      Picture picture;
      const auto& buffer = frame.pixelBuffer;
      EXPECT_EQ(buffer.format, platform::PixelFormat::NV12);
      picture.width = buffer.width;
      picture.height = buffer.height;
      if (keepPictures_) {
        for (int row = 0; row < buffer.height; ++row) {
          const auto* line = buffer.planes[0].data + row * buffer.planes[0].stride;
          picture.luma.insert(picture.luma.end(), line, line + buffer.width);
        }
        for (int row = 0; row < (buffer.height + 1) / 2; ++row) {
          const auto* line = buffer.planes[1].data + row * buffer.planes[1].stride;
          picture.chroma.insert(picture.chroma.end(), line, line + buffer.width);
        }
      }
      std::lock_guard guard(mutex_);
      ++decoded_;
      if (keepPictures_) pictures_.push_back(std::move(picture));
      changed_.notify_all();
    };
  }

  // The decoder's thread hands pictures to this object: it finishes before anything here goes.
  ~MediaClient() {
    decoder_->flush();
    decoder_.reset();
  }

  // Receives until the next complete video frame; decodes it (configuring the decoder from the host's
  // configuration the first time). Whether it was a key frame; none when nothing came.
  std::optional<bool> nextFrame() {
    const auto frame = nextFrameTimed();
    if (!frame) return std::nullopt;
    return frame->first;
  }
  // The same with the frame's presentation time; none when no datagram came for `limitMillis`.
  std::optional<std::pair<bool, std::uint64_t>> nextFrameTimed(int limitMillis = 10'000) {
    const auto frame = nextFrameSized(limitMillis);
    if (!frame) return std::nullopt;
    return std::make_pair(frame->keyframe, frame->timestampMicros);
  }
  struct FrameFacts {
    bool keyframe = false;
    std::uint64_t timestampMicros = 0;
    std::size_t bytes = 0;
  };
  // The same with the frame's encoded size.
  std::optional<FrameFacts> nextFrameSized(int limitMillis = 10'000) {
    for (;;) {
      const auto datagram = socket_.receiveDatagram(limitMillis);
      if (!datagram) return std::nullopt;
      Bytes packet;
      try {
        packet = controller_.crypto->decryptMedia(*datagram);
      } catch (const std::exception&) {
        ADD_FAILURE() << "a datagram that does not open with the viewer's key";
        continue;
      }
      auto output = assembler_.ingestMedia(packet, ++clock_);
      if (!output || !output->isVideo()) continue;
      if (!decoder_->isConfigured()) {
        const auto config = controller_.waitFor(ControlKind::videoConfig);
        if (!config) return std::nullopt;
        decoder_->configure(config->get<ControlKind::videoConfig>(), true);
      }
      try {
        decoder_->decode(output->frame.payload, output->frame.timestampMicros, output->frame.keyframe);
      } catch (const VideoDecoder::DecoderError& e) {
        // A decoder that a busy test machine leaves behind drops frames until the next key frame, as the
        // client's does; the frame still arrived. Any other decoding failure is the stream's.
        if (e.status() != platform::VideoDecodeStatus::behind &&
            e.errorCase() != VideoDecoder::DecoderError::Case::awaitingKeyframe) {
          throw;
        }
      }
      return FrameFacts{output->frame.keyframe, output->frame.timestampMicros, output->frame.payload.size()};
    }
  }

  // The complete video frames (how many of them were key frames, and their encoded bytes) that arrive
  // within `span`.
  struct Tally {
    int frames = 0;
    int keyframes = 0;
    std::int64_t bytes = 0;
  };
  Tally framesWithin(std::chrono::steady_clock::duration span) {
    Tally tally;
    const auto end = std::chrono::steady_clock::now() + span;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
      add(tally, nextFrameSized(static_cast<int>(std::max<std::int64_t>(left, 1))));
    }
    return tally;
  }
  // The same for the frames that arrive until `done` holds (asked between frames).
  Tally framesUntil(const std::function<bool()>& done) {
    Tally tally;
    while (!done()) add(tally, nextFrameSized(50));
    return tally;
  }

  // The n-th decoded picture (0 = the first).
  std::optional<Picture> picture(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return pictures_.size() > index; })) return std::nullopt;
    return pictures_[index];
  }
  // How many pictures the decoder has produced.
  std::size_t decodedCount() const {
    std::lock_guard guard(mutex_);
    return decoded_;
  }

 private:
  static void add(Tally& tally, const std::optional<FrameFacts>& frame) {
    if (!frame) return;
    ++tally.frames;
    tally.keyframes += frame->keyframe ? 1 : 0;
    tally.bytes += static_cast<std::int64_t>(frame->bytes);
  }

  ScriptedController& controller_;
  std::uint16_t mediaPort_;
  const bool keepPictures_;
  RawSocket socket_{SOCK_DGRAM};
  VideoAssembler assembler_{8, 60'000'000};
  std::uint64_t clock_ = 1;
  platform::LinuxVideoDecoderFactory factory_;
  std::shared_ptr<VideoDecoder> decoder_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t decoded_ = 0;
  std::vector<Picture> pictures_;
};

}  // namespace kelvarin::test
