// The host's video send path, frame by frame: packetizing into one shared block (against a memcpy of
// the same bytes, with heap allocations counted), then the whole user-space pipeline (packetize +
// Reed-Solomon 2 + pacer hand-off + seal), and the same pipeline into a loopback UDP socket drained by
// a receiving thread, next to a bare loop that sends the same sealed datagrams with the same system
// call (sendmmsg) in the same run.
//
// Every figure is per core: time is the sending thread's CPU time (the receiving thread is not
// counted), and GB/s is frame input bytes over that time. Allocations are counted while nothing else
// runs.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "CountedAllocations.h"
#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/MediaSender.h"
#include "KelvarinCore/PacketPacer.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/Fake/ManualClock.h"
#include "KelvarinProtocol/VideoPacketizer.h"

namespace kelvarin {
namespace {

using boost::asio::ip::udp;
using bench::allocationCount;

constexpr std::uint64_t kFrameNanos = 16'666'667;  // 60 fps
constexpr int kMemcpyRounds = 40'000;

Bytes randomFrame(std::size_t n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  Bytes frame(n);
  for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
  return frame;
}

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct EstablishedPair {
  EstablishedPair() {
    const Bytes nonce = CryptoSession::randomNonce(CryptoSession::challengeNonceByteCount);
    host->establish(client.publicKeyData(), nonce, 0x4b4c5652);
    client.establish(host->publicKeyData(), nonce, 0x4b4c5652);
  }
  std::shared_ptr<CryptoSession> host = std::make_shared<CryptoSession>(PeerRole::controlled);
  CryptoSession client{PeerRole::controller};
};

// MARK: Packetizing

// Packetizing without parity, into the shared block, against memcpy of the same bytes into a fresh
// buffer measured in the same run. Argument: frame bytes.
void BM_PacketizeBlockNoParity(benchmark::State& state) {
  const Bytes frame = randomFrame(static_cast<std::size_t>(state.range(0)));
  const VideoPacketizer packetizer;

  double memcpySeconds = 0;
  {
    const double start = threadCPUSeconds();
    for (int i = 0; i < kMemcpyRounds; ++i) {
      Bytes copy(frame.size());
      std::memcpy(copy.data(), frame.data(), frame.size());
      benchmark::DoNotOptimize(copy.data());
    }
    memcpySeconds = (threadCPUSeconds() - start) / (kMemcpyRounds);
  }

  std::uint32_t frameID = 0, sequence = 0;
  std::uint64_t allocations = 0;
  const double start = threadCPUSeconds();
  for (auto _ : state) {
    const std::uint64_t before = allocationCount.load(std::memory_order_relaxed);
    MediaPacketBlock block = packetizer.packetizeBlock(frame, ++frameID, false, 0, sequence, 0, false, 0);
    sequence += static_cast<std::uint32_t>(block.size());
    benchmark::DoNotOptimize(block[0].data());
    allocations += allocationCount.load(std::memory_order_relaxed) - before;
  }
  const double perFrame = (threadCPUSeconds() - start) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["allocs/frame"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["speed_vs_memcpy"] = memcpySeconds / perFrame;
}
BENCHMARK(BM_PacketizeBlockNoParity)->Arg(25'000)->Arg(200'000);

// MARK: The send pipeline

// One frame through the host's path: sequence numbers reserved, packetized with two Reed-Solomon
// parity packets into one block, handed to the pacer with its frame ID, released by one tick.
class PipelineDriver {
 public:
  explicit PipelineDriver(std::size_t frameBytes) : frame_(randomFrame(frameBytes)) {}

  void sendOneFrame() {
    clock_.advance(kFrameNanos / 1000);
    now_ += kFrameNanos;
    const MediaPacketBlock block = packetizer_.packetizeBlock(frame_, ++frameID_, false, now_ / 1000, sequence_, 0,
                                                              false, 2);
    sequence_ += static_cast<std::uint32_t>(block.size());
    pacer->enqueue(block, frameID_);
    pacer->tick(now_);
  }

  // The sealed datagrams of the next `frames` frames, as the pipeline would produce them.
  std::vector<std::vector<Bytes>> sealedFrames(CryptoSession& session, int frames) const {
    std::vector<std::vector<Bytes>> out;
    // Numbers the pipeline will not reach in a run, so no (sequence, frame) is sealed twice.
    std::uint32_t id = frameID_ + 0x8000'0000u, sequence = sequence_ + 0x8000'0000u;
    for (int i = 0; i < frames; ++i) {
      const MediaPacketBlock block = packetizer_.packetizeBlock(frame_, ++id, false, 0, sequence, 0, false, 2);
      sequence += static_cast<std::uint32_t>(block.size());
      auto& datagrams = out.emplace_back();
      for (std::size_t p = 0; p < block.size(); ++p) datagrams.push_back(session.encryptMedia(block[p]));
    }
    return out;
  }

  std::size_t frameBytes() const { return frame_.size(); }

  std::shared_ptr<PacketPacer> pacer = PacketPacer::create(std::int64_t{1} << 50, clock_);

 private:
  ManualClock clock_;
  const Bytes frame_;
  const VideoPacketizer packetizer_;
  std::uint32_t frameID_ = 0;
  std::uint32_t sequence_ = 0;
  std::uint64_t now_ = kFrameNanos;
};

void reportPipeline(benchmark::State& state, double cpuSeconds, std::size_t frameBytes) {
  const double perFrame = cpuSeconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameBytes));
  state.counters["GB/s/core"] = static_cast<double>(frameBytes) / perFrame / 1e9;
}

// User space only: the pacer's release is sealed as the media sender seals it, and not sent.
// Argument: frame bytes.
void BM_SendPipelineUserSpace(benchmark::State& state) {
  EstablishedPair pair;
  PipelineDriver driver(static_cast<std::size_t>(state.range(0)));
  Bytes sealed(VideoPacketizer::maximumUDPPayload);
  std::size_t released = 0;
  driver.pacer->onEmitPackets = [&](std::span<const ByteView> packets) {
    for (const ByteView packet : packets) {
      benchmark::DoNotOptimize(pair.host->encryptMedia(packet, sealed));
    }
    released += packets.size();
  };
  const double start = threadCPUSeconds();
  for (auto _ : state) driver.sendOneFrame();
  reportPipeline(state, threadCPUSeconds() - start, driver.frameBytes());
  if (released == 0) state.SkipWithError("the pacer released nothing");
}
BENCHMARK(BM_SendPipelineUserSpace)->Arg(25'000)->Arg(200'000);

// A loopback UDP socket read as fast as the kernel hands datagrams over, on its own thread.
class DrainedReceiver {
 public:
  DrainedReceiver() {
    descriptor_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int bufferBytes = 16 << 20;
    ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    timeval timeout{0, 100'000};
    ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { drain(); });
  }
  ~DrainedReceiver() {
    stop_ = true;
    thread_.join();
    ::close(descriptor_);
  }

  udp::endpoint endpoint() const { return {boost::asio::ip::address_v4::loopback(), port_}; }
  // Whether anything arrived, given the receiving thread up to five seconds to be scheduled.
  bool receivedAny() const {
    for (int i = 0; i < 500 && received_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return received_.load() > 0;
  }

 private:
  void drain() {
    constexpr std::size_t batch = 64;
    std::vector<std::uint8_t> storage(batch * 2048);
    std::vector<iovec> pieces(batch);
    std::vector<mmsghdr> messages(batch);
    while (!stop_) {
      for (std::size_t i = 0; i < batch; ++i) {
        pieces[i] = {storage.data() + i * 2048, 2048};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(descriptor_, messages.data(), batch, MSG_WAITFORONE, nullptr);
      if (n > 0) received_ += static_cast<std::uint64_t>(n);
    }
  }

  int descriptor_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

// The media server's socket: bound on loopback, sending from the caller's thread.
std::shared_ptr<MediaSocket> openMediaSocket() {
  auto socket = std::make_shared<MediaSocket>(std::make_shared<DispatchQueue>("com.kelvarin.bench.media"));
  socket->queue()->sync([&] {
    socket->socket().open(udp::v4());
    socket->socket().set_option(boost::asio::socket_base::send_buffer_size(4 << 20));
    socket->socket().bind({boost::asio::ip::address_v4::loopback(), 0});
    socket->publishDescriptor();
  });
  return socket;
}

// The whole pipeline into the socket, through the media sender (which seals and sends each tick's
// release with sendmmsg); after each frame, outside the timing, a bare loop sends the same sealed
// datagrams of one frame with sendmmsg, so both meet the same machine. "vs_bare" is the pipeline's rate
// over the bare loop's (goal >= 0.8). Argument: frame bytes.
void BM_SendPipelineLoopback(benchmark::State& state) {
  EstablishedPair pair;
  DrainedReceiver receiver;
  const auto socket = openMediaSocket();
  PipelineDriver driver(static_cast<std::size_t>(state.range(0)));
  const std::vector<Bytes> bareDatagrams = driver.sealedFrames(*pair.host, 1).front();
  const std::vector<ByteView> bareViews(bareDatagrams.begin(), bareDatagrams.end());

  const auto sender = MediaSender::forFlow(socket, receiver.endpoint(), pair.host);
  sender->startDirect();
  driver.pacer->onEmitPackets = [&](std::span<const ByteView> packets) { sender->send(packets); };
  double pipelineSeconds = 0, bareSeconds = 0;
  for (auto _ : state) {
    const double start = threadCPUSeconds();
    driver.sendOneFrame();
    pipelineSeconds += threadCPUSeconds() - start;

    state.PauseTiming();
    const double bareStart = threadCPUSeconds();
    socket->transmit(bareViews, receiver.endpoint());
    bareSeconds += threadCPUSeconds() - bareStart;
    state.ResumeTiming();
  }
  reportPipeline(state, pipelineSeconds, driver.frameBytes());
  state.counters["vs_bare"] = bareSeconds / pipelineSeconds;
  state.counters["bare_GB/s/core"] =
      static_cast<double>(driver.frameBytes()) * static_cast<double>(state.iterations()) / bareSeconds / 1e9;
  if (!receiver.receivedAny()) state.SkipWithError("nothing arrived");
}
BENCHMARK(BM_SendPipelineLoopback)->Arg(25'000)->Arg(200'000);

}  // namespace
}  // namespace kelvarin
