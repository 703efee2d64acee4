// The whole media road in one process: an X client draws colour bars on a private Xvfb desktop; the
// capturer takes them, libx264 encodes them, the packetizer adds Reed-Solomon parity, the host's crypto
// session seals each packet and the client's opens it, 5 % of the datagrams are lost on the way, the
// assembler rebuilds frames (parity, then NACK-driven resends, then a requested key frame), the decoder
// decodes and the renderer draws into an offscreen GL target that is read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "DesktopEnvironment.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/GLVideoRenderer.h"
#include "KelvarinCore/VideoDecoder.h"
#include "KelvarinHostKit/ScreenCapturer.h"
#include "KelvarinHostKit/VideoEncoder.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Linux/EGLHeadlessContext.h"
#include "KelvarinPlatform/Linux/GLOffscreenSurface.h"
#include "KelvarinPlatform/Linux/GLVideoRenderDevice.h"
#include "KelvarinPlatform/Linux/LinuxVideoDecoderFactory.h"
#include "KelvarinPlatform/Linux/LinuxVideoEncoderFactory.h"
#include "KelvarinPlatform/Linux/X11ScreenSource.h"
#include "KelvarinPlatform/VideoDecoderBackend.h"
#include "KelvarinProtocol/H26xBitstream.h"
#include "KelvarinProtocol/VideoAssembler.h"
#include "KelvarinProtocol/VideoPacketHeader.h"
#include "KelvarinProtocol/VideoPacketizer.h"

#include <X11/Xlib.h>

namespace kelvarin {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFrameRate = 30;
constexpr int kStripRows = 16;           // the top rows change grey every drawing, naming the drawing
constexpr int kStripLevels = 32;
// The client draws at a rate of its own, so capture latency is not locked to one phase of the capture tick.
constexpr int kDrawRate = 25;
// The run lasts until the road has carried this many frames to the window (and the losses below were
// recovered from), however long a busy machine takes, up to kRunLimit.
constexpr int kRenderedFrames = 50;
constexpr double kLossRate = 0.05;
constexpr int kParityPackets = 4;
constexpr std::uint32_t kBurstFrame = 0;       // the first key frame loses more than its parity can rebuild
constexpr std::uint32_t kVanishingFrame = 45;  // a delta frame lost with every resend: needs a key frame
constexpr std::uint64_t kNackPollMicros = 5'000;
constexpr std::uint64_t kAssemblerJitterWindowMicros = 2'000'000;
constexpr auto kRunLimit = 90s;
constexpr int kBarTolerance = 14;  // 8-bit steps, after 4:2:0, H.264 and back

struct Rgb {
  int r, g, b;
};
constexpr std::array<Rgb, 8> kBars = {{{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255}, {255, 0, 0}, {0, 0, 255}, {0, 0, 0}}};

int stripGrey(int index) { return 40 + (index % kStripLevels) * 5; }

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
double percentile95(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(std::ceil(values.size() * 0.95)) - 1)];
}

// Draws the bars once and the strip kDrawRate times a second until stopped; remembers when each strip grey
// went up.
class BarsClient {
 public:
  explicit BarsClient(const std::string& displayName) {
    display_ = XOpenDisplay(displayName.c_str());
    if (!display_) throw std::runtime_error("bars client: cannot open " + displayName);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~BarsClient() {
    stop();
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }
  void start() {
    thread_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; !stop_; ++i) {
        draw(i);
        next += std::chrono::microseconds(1'000'000 / kDrawRate);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // When the strip of this grey level last went up, in monotonic microseconds.
  std::optional<std::uint64_t> drawnAt(int grey) {
    std::lock_guard guard(mutex_);
    const auto found = drawnAt_.find(grey);
    if (found == drawnAt_.end()) return std::nullopt;
    return found->second;
  }

 private:
  void fill(unsigned long rgb, int x, int y, int w, int h) {
    XSetForeground(display_, gc_, rgb);
    XFillRectangle(display_, window_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }
  void draw(int index) {
    if (index == 0) {
      for (int i = 0; i < 8; ++i) {
        const Rgb& c = kBars[static_cast<std::size_t>(i)];
        fill(static_cast<unsigned long>(c.r << 16 | c.g << 8 | c.b), i * kWidth / 8, kStripRows,
             (i + 1) * kWidth / 8 - i * kWidth / 8, kHeight - kStripRows);
      }
    }
    const int grey = stripGrey(index);
    fill(static_cast<unsigned long>(grey << 16 | grey << 8 | grey), 0, 0, kWidth, kStripRows);
    XSync(display_, False);
    std::lock_guard guard(mutex_);
    drawnAt_[grey] = monotonicMicros();
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  GC gc_{};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<int, std::uint64_t> drawnAt_;
};

// Datagrams in flight from host to client.
class Network {
 public:
  void send(Bytes datagram) {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(datagram));
    ready_.notify_one();
  }
  std::optional<Bytes> receive(std::chrono::microseconds wait) {
    std::unique_lock guard(mutex_);
    if (!ready_.wait_for(guard, wait, [&] { return !queue_.empty(); })) return std::nullopt;
    Bytes datagram = std::move(queue_.front());
    queue_.pop_front();
    return datagram;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Bytes> queue_;
};

// Stage times in milliseconds, gathered from several threads.
struct StageTimes {
  std::mutex mutex;
  std::map<std::string, std::vector<double>> samples;
  void add(const std::string& stage, double ms) {
    std::lock_guard guard(mutex);
    samples[stage].push_back(ms);
  }
};

bool isParity(const VideoPacketHeader& header) { return header.isFECParity() || header.isRSFECParity(); }

double sinceMicros(std::uint64_t start) { return static_cast<double>(monotonicMicros() - start) / 1000.0; }

TEST(MediaMainRoadTest, ColourBarsTravelCaptureToWindowThroughLossAndRecovery) {
  testing::DesktopEnvironment desktop(
      testing::DesktopEnvironment::Options{.width = kWidth, .height = kHeight, .windowManager = false});
  BarsClient bars(desktop.display());
  StageTimes stages;
  Network network;

  // ---- keys: two sessions agree as host and client do after the access-code proof
  CryptoSession hostCrypto(PeerRole::controlled);
  CryptoSession clientCrypto(PeerRole::controller);
  const Bytes nonce = CryptoSession::randomNonce(CryptoSession::challengeNonceByteCount);
  const std::uint32_t sessionID = CryptoSession::generateSessionID();
  hostCrypto.establish(clientCrypto.publicKeyData(), nonce, sessionID);
  clientCrypto.establish(hostCrypto.publicKeyData(), nonce, sessionID);

  // ---- host: capture → encode → packetize with parity → seal → network
  platform::X11ScreenSource screen(desktop.display());
  platform::LinuxVideoEncoderFactory encoderFactory;
  VideoEncoder::Configuration encoding;
  encoding.codec = VideoCodec::h264;
  encoding.width = kWidth;
  encoding.height = kHeight;
  encoding.frameRate = kFrameRate;
  encoding.bitrate = 2'000'000;
  encoding.keyframeIntervalSeconds = 10;
  encoding.preferLowLatencyRateControl = true;
  auto encoder = std::make_shared<VideoEncoder>(encoding, encoderFactory);
  VideoPacketizer packetizer;
  std::mutex hostMutex;
  std::map<std::uint32_t, std::vector<Bytes>> sentPackets;  // retransmit cache: plain packets per frame
  std::optional<VideoConfig> videoConfig;                   // what the control channel would announce
  std::uint32_t nextFrameID = 0;
  std::uint32_t nextSequence = 0;
  std::set<std::uint32_t> keyframesSent;
  // Frames after the burst frame wait until the client's NACK for it has been answered. A NACK goes out no
  // sooner than 12 ms after a frame's first packet, and a newer frame that completes before the resend
  // arrives retires the older one for good; on a busy machine the encoder (or the client) may run late and
  // send (or take) two frames at once, which is a schedule this test does not mean to depend on.
  bool burstAnswered = false;                 // under hostMutex
  std::vector<Bytes> heldPackets;             // under hostMutex
  std::atomic<int> keyframeRequests{0};
  std::atomic<int> resentPackets{0};
  std::mt19937 lossRandom(20261214);
  std::mutex lossMutex;
  // What each frame lost on its first sending, for the summary of losses by cause.
  struct FirstSending {
    int dataChunks = 0, parityPackets = 0, lostData = 0, lostParity = 0;
  };
  std::map<std::uint32_t, FirstSending> firstSendings;  // under lossMutex

  // What leaves the host: every datagram after sealing passes the lossy link.
  const auto transmit = [&](const Bytes& plain, bool firstTime) {
    const auto header = *VideoPacketHeader::decode(plain);
    Bytes sealed = hostCrypto.encryptMedia(plain);
    bool lost = false;
    {
      std::lock_guard guard(lossMutex);
      lost = std::uniform_real_distribution<double>(0, 1)(lossRandom) < kLossRate;
    }
    // Forced losses: more than the parity of the first key frame on its first sending (every parity
    // packet and data chunks 1, 3 and 5), and every sending of one delta frame.
    if (header.frameID == kBurstFrame && firstTime &&
        (isParity(header) || (header.chunkIndex % 2 == 1 && header.chunkIndex <= 5))) {
      lost = true;
    }
    if (header.frameID == kVanishingFrame) lost = true;
    if (firstTime) {
      std::lock_guard guard(lossMutex);
      FirstSending& sending = firstSendings[header.frameID];
      if (isParity(header)) {
        ++sending.parityPackets;
        sending.lostParity += lost ? 1 : 0;
      } else {
        ++sending.dataChunks;
        sending.lostData += lost ? 1 : 0;
      }
    }
    if (!lost) network.send(std::move(sealed));
  };

  encoder->onEncodedFrame = [&](const VideoEncoder::EncodedFrame& frame) {
    stages.add("encode", frame.encodeDurationMillis);
    const std::uint64_t start = monotonicMicros();
    std::vector<Bytes> packets;
    std::uint32_t frameID = 0;
    {
      std::lock_guard guard(hostMutex);
      if (frame.parameterSets && !videoConfig) {
        videoConfig = VideoConfig{.codec = frame.codec, .width = frame.width, .height = frame.height,
                                  .nalUnitHeaderLength = H26xBitstream::kSampleLengthFieldSize,
                                  .parameterSets = *frame.parameterSets, .frameRate = kFrameRate};
      }
      frameID = nextFrameID++;
      packets = packetizer.packetize(frame.data, frameID, frame.isKeyframe, frame.presentationTimeMicros,
                                     nextSequence, sessionID, true, kParityPackets);
      nextSequence += static_cast<std::uint32_t>(packets.size());
      sentPackets[frameID] = packets;
      if (frame.isKeyframe) keyframesSent.insert(frameID);
      while (sentPackets.size() > 64) sentPackets.erase(sentPackets.begin());
    }
    // Seal cost is part of this stage; the send itself is a queue push.
    {
      std::lock_guard guard(hostMutex);
      if (frameID > kBurstFrame && !burstAnswered) {
        heldPackets.insert(heldPackets.end(), packets.begin(), packets.end());
        packets.clear();
      }
    }
    for (const auto& packet : packets) transmit(packet, true);
    stages.add("packetize+seal", sinceMicros(start));
  };

  auto capturer = std::make_shared<ScreenCapturer>(
      ScreenCapturer::Configuration{.maxWidth = kWidth, .maxHeight = kHeight, .frameRate = kFrameRate,
                                    .showsCursor = false},
      screen, MonotonicClock::shared());
  std::atomic<bool> hostStopped{false};
  std::atomic<int> capturedFrames{0};
  capturer->onFrame = [&](const CapturedFrame& frame) {
    if (hostStopped) return;
    ++capturedFrames;
    // Which drawing this is: the strip's luma names its grey.
    const auto& luma = frame.pixelBuffer.plane(0);
    const int y = luma.data[static_cast<std::size_t>(kStripRows / 2) * static_cast<std::size_t>(luma.stride) + 8];
    const int grey = static_cast<int>(std::lround((y - 16) * 255.0 / 219.0));
    for (int candidate = grey - 2; candidate <= grey + 2; ++candidate) {
      if (const auto drawn = bars.drawnAt(candidate); drawn && (candidate - 40) % 5 == 0) {
        stages.add("capture", static_cast<double>(frame.capturedAtMicros - *drawn) / 1000.0);
        break;
      }
    }
    encoder->encode(frame.pixelBuffer, frame.presentationTimeMicros);
  };

  // ---- client: network → open → reassemble (NACKs) → decode → renderer
  platform::LinuxVideoDecoderFactory decoderFactory;
  auto decoder = std::make_shared<VideoDecoder>(decoderFactory);
  std::string error;
  auto context = platform::EGLHeadlessContext::create(error);
  ASSERT_TRUE(context) << error;
  MainQueue mainQueue;
  auto device = std::make_shared<platform::GLVideoRenderDevice>();
  auto renderer = GLVideoRenderer::create(device, mainQueue);
  auto target = std::make_shared<platform::GLOffscreenSurface>(*device, kWidth, kHeight);
  renderer->attach(target, kFrameRate, false);

  std::mutex clientMutex;
  std::atomic<int> decodedFrames{0};
  std::atomic<int> decodeErrors{0};
  std::atomic<int> framesDecoderWasBehind{0};
  std::set<std::uint32_t> deliveredFrameIDs;
  std::set<std::uint32_t> rebuiltFrameIDs;  // completed from parity
  std::set<std::uint32_t> nackedFrameIDs;
  std::set<std::uint32_t> keyframesAfterRequest;
  decoder->onDecodedFrame = [&](const VideoDecoder::DecodedFrame& frame) {
    stages.add("decode", frame.decodeDurationMillis);
    ++decodedFrames;
    renderer->enqueue(frame.pixelBuffer);
  };
  // A decoder too far behind drops the frame and the client asks for a key frame (from the thrown error):
  // what a busy machine may do, not a fault.
  decoder->onDecodeError = [&](std::int32_t status) {
    if (status != platform::VideoDecodeStatus::behind) ++decodeErrors;
  };

  std::atomic<bool> clientStop{false};
  std::atomic<std::uint64_t> fecRecoveredFrames{0};
  std::thread client([&] {
    // The burst frame must live until its NACK is answered. With the programs' 45 ms window, a client
    // thread descheduled for longer than that on a loaded machine lets the frame expire before the loss
    // tick asks for it, and the held frames would then wait for a resend that is never asked for. Expiry
    // itself is covered by the assembler's own tests.
    VideoAssembler assembler(VideoAssembler::defaultMaxBufferedFrames, kAssemblerJitterWindowMicros);
    std::optional<std::uint32_t> expected;
    bool awaitingKeyframe = false;
    std::uint64_t lastNackPoll = 0;
    std::map<std::uint32_t, std::uint64_t> firstPacketAt;
    // Frames go to the decoder in order; one that does not come within the jitter window is lost for
    // good: the decoder's gate closes and the host is asked for a key frame.
    struct Pending {
      VideoAssembler::Frame frame;
      std::uint64_t arrivedAt = 0;
    };
    std::map<std::uint32_t, Pending> pending;
    const auto decodeInOrder = [&](std::uint64_t now) {
      while (!pending.empty()) {
        auto first = pending.begin();
        if (expected && first->first != *expected) {
          if (now - first->second.arrivedAt < VideoAssembler::defaultJitterWindowMicros) return;
          decoder->resynchronize();
          encoder->requestKeyframe();
          ++keyframeRequests;
          awaitingKeyframe = true;
        }
        const VideoAssembler::Frame frame = std::move(first->second.frame);
        pending.erase(first);
        expected = frame.frameID + 1;
        if (frame.keyframe && awaitingKeyframe) {
          std::lock_guard guard(clientMutex);
          keyframesAfterRequest.insert(frame.frameID);
          awaitingKeyframe = false;
        }
        if (!decoder->isConfigured()) {
          std::lock_guard guard(hostMutex);
          if (videoConfig) decoder->configure(*videoConfig, false);
        }
        try {
          decoder->decode(frame.payload, frame.timestampMicros, frame.keyframe);
        } catch (const VideoDecoder::DecoderError& e) {
          if (e.status() == platform::VideoDecodeStatus::behind) {
            ++framesDecoderWasBehind;
            encoder->requestKeyframe();
            ++keyframeRequests;
            awaitingKeyframe = true;
          } else if (e.errorCase() != VideoDecoder::DecoderError::Case::awaitingKeyframe) {
            ADD_FAILURE() << e.description();
          }
        }
      }
    };
    while (!clientStop) {
      if (auto datagram = network.receive(2ms)) {
        const std::uint64_t start = monotonicMicros();
        Bytes plain;
        try {
          plain = clientCrypto.decryptMedia(*datagram);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "a sealed packet did not open: " << e.what();
          continue;
        }
        const auto header = VideoPacketHeader::decode(plain);
        if (!header) continue;
        firstPacketAt.try_emplace(header->frameID, start);
        if (auto frame = assembler.ingest(plain, monotonicMicros())) {
          stages.add("open+reassemble", sinceMicros(firstPacketAt[frame->frameID]));
          {
            std::lock_guard guard(clientMutex);
            deliveredFrameIDs.insert(frame->frameID);
            if (frame->recoveredByFEC) rebuiltFrameIDs.insert(frame->frameID);
          }
          if (!expected || frame->frameID >= *expected) pending.emplace(frame->frameID, Pending{*frame, monotonicMicros()});
        }
      }
      decodeInOrder(monotonicMicros());
      const std::uint64_t now = monotonicMicros();
      if (now - lastNackPoll >= kNackPollMicros) {
        // The client's loss tick: partial frames quiet for longer than the jitter window go first, then the
        // chunks still missing are asked for.
        lastNackPoll = now;
        if (assembler.flushExpired(now) > 0) {
          std::lock_guard guard(hostMutex);
          if (!burstAnswered && !heldPackets.empty()) {
            // The burst frame went without a NACK: let the rest through so the run ends and the checks
            // below say what was missed, instead of waiting out the run limit.
            burstAnswered = true;
            for (const auto& packet : heldPackets) transmit(packet, true);
            heldPackets.clear();
          }
        }
        for (const auto& nack : assembler.pollNacks(now, VideoAssembler::defaultNackMinAgeMicros)) {
          // The host answers a NACK from its retransmit cache, sealing each packet again.
          std::vector<Bytes> resend;
          {
            std::lock_guard guard(hostMutex);
            const auto cached = sentPackets.find(nack.frameID);
            if (cached == sentPackets.end()) continue;
            for (const std::uint16_t chunk : nack.missingChunks) {
              for (const auto& packet : cached->second) {
                const auto header = VideoPacketHeader::decode(packet);
                if (header && !isParity(*header) && header->chunkIndex == chunk) resend.push_back(packet);
              }
            }
          }
          {
            std::lock_guard guard(clientMutex);
            nackedFrameIDs.insert(nack.frameID);
          }
          for (const auto& packet : resend) {
            ++resentPackets;
            transmit(packet, false);
          }
          if (nack.frameID == kBurstFrame) {
            std::lock_guard guard(hostMutex);  // held frames leave in order, before any newer one
            burstAnswered = true;
            for (const auto& packet : heldPackets) transmit(packet, true);
            heldPackets.clear();
          }
        }
      }
    }
    fecRecoveredFrames = assembler.fecRecoveredFrames();
  });

  // ---- run: the main thread draws, as the client's window loop would
  std::vector<double> renderMillis;
  renderer->onRenderDurationMillis = [&](double ms) { renderMillis.push_back(ms); };
  encoder->start();
  capturer->start();
  bars.start();
  // Runs until everything the checks below look for has happened: enough frames drawn, the burst frame
  // back, a key frame after the request, frames past the vanished one.
  const auto done = [&] {
    if (renderer->displayedFrames() <= static_cast<std::uint64_t>(kRenderedFrames)) return false;
    std::lock_guard guard(clientMutex);
    return deliveredFrameIDs.contains(kBurstFrame) && !keyframesAfterRequest.empty() &&
           deliveredFrameIDs.upper_bound(kVanishingFrame + 1) != deliveredFrameIDs.end();
  };
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  std::uint64_t drawnBefore = 0;
  while (std::chrono::steady_clock::now() < deadline && !done()) {
    target->tick();
    if (renderer->displayedFrames() != drawnBefore) {
      drawnBefore = renderer->displayedFrames();
      target->finish();
      stages.add("render", renderMillis.empty() ? 0 : renderMillis.back());
    }
    std::this_thread::sleep_for(2ms);  // the window's refresh
  }
  bars.stop();
  target->tick();
  hostStopped = true;
  capturer->stop();
  encoder->stop();
  clientStop = true;
  client.join();
  decoder->flush();

  // ---- what arrived
  const auto pixels = target->readPixels();
  for (int i = 0; i < 8; ++i) {
    const int x = (2 * i + 1) * kWidth / 16;
    const int y = (kStripRows + kHeight) / 2;
    const std::size_t index = (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 4;
    const Rgb& expected = kBars[static_cast<std::size_t>(i)];
    EXPECT_NEAR(pixels[index] * 255, expected.r, kBarTolerance) << "bar " << i;
    EXPECT_NEAR(pixels[index + 1] * 255, expected.g, kBarTolerance) << "bar " << i;
    EXPECT_NEAR(pixels[index + 2] * 255, expected.b, kBarTolerance) << "bar " << i;
  }

  std::lock_guard guard(clientMutex);
  EXPECT_TRUE(deliveredFrameIDs.contains(kBurstFrame)) << "the key frame lost beyond its parity came back";
  EXPECT_TRUE(nackedFrameIDs.contains(kBurstFrame)) << "…through a NACK";
  EXPECT_FALSE(deliveredFrameIDs.contains(kVanishingFrame));
  EXPECT_GE(keyframeRequests.load(), 1) << "the vanished frame must lead to a key-frame request";
  EXPECT_FALSE(keyframesAfterRequest.empty()) << "a key frame arrived after the request";
  EXPECT_TRUE(std::any_of(deliveredFrameIDs.begin(), deliveredFrameIDs.end(),
                          [](std::uint32_t id) { return id > kVanishingFrame + 1; }));
  EXPECT_GT(renderer->displayedFrames(), static_cast<std::uint64_t>(kRenderedFrames));
  EXPECT_EQ(decodeErrors.load(), 0);

  std::printf("media main road: %d frames captured, %zu delivered (%d rebuilt from parity), %d rendered, "
              "%d packets resent after NACKs, %d key-frame requests (%d for frames the decoder was behind on)\n",
              capturedFrames.load(), deliveredFrameIDs.size(), static_cast<int>(fecRecoveredFrames.load()),
              static_cast<int>(renderer->displayedFrames()), resentPackets.load(), keyframeRequests.load(),
              framesDecoderWasBehind.load());
  // Frames that lost data chunks on their first sending, by what became of them. Most delta frames of a
  // screen fit one packet, and the packetizer adds no parity to those: such a loss is for good.
  int damaged = 0, rebuilt = 0, repairedByNack = 0, onePacketNoParity = 0, whollyLost = 0, beyondParity = 0;
  {
    std::lock_guard lossGuard(lossMutex);
    for (const auto& [frameID, sending] : firstSendings) {
      if (sending.lostData == 0) continue;
      ++damaged;
      if (deliveredFrameIDs.contains(frameID)) {
        ++(rebuiltFrameIDs.contains(frameID) ? rebuilt : repairedByNack);
      } else if (sending.dataChunks == 1 && sending.parityPackets == 0) {
        ++onePacketNoParity;
      } else if (sending.lostData == sending.dataChunks && sending.lostParity == sending.parityPackets) {
        ++whollyLost;
      } else {
        ++beyondParity;
      }
    }
  }
  std::printf("  frames that lost data on first sending: %d: rebuilt from parity %d, repaired by NACK %d; lost for "
              "good: one-packet frame without parity %d, wholly lost %d, beyond parity %d\n",
              damaged, rebuilt, repairedByNack, onePacketNoParity, whollyLost, beyondParity);
  for (const char* stage : {"capture", "encode", "packetize+seal", "open+reassemble", "decode", "render"}) {
    const auto& values = stages.samples[stage];
    std::printf("  %-30s median %7.2f ms  p95 %7.2f ms  (%zu frames)\n", stage, median(values),
                percentile95(values), values.size());
    EXPECT_FALSE(values.empty()) << stage;
  }
  renderer.reset();
}

}  // namespace
}  // namespace kelvarin
