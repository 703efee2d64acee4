// Datagrams arriving at the host's media port and at the client's media socket, from the viewer and
// from strangers: hellos, the viewer's sealed packets, replays of them, damaged copies and arbitrary
// bytes, from a few source addresses, with the session changing now and then.
//
// Host side (MediaFlowTable, the media server's rules): the stream only ever moves to a source on the
// viewer's address, never on a replayed or damaged packet, and only to a flow that proved itself; clear
// media is never passed on once keys are agreed; the flow table stays bounded.
// Client side (MediaReceiver::accept): sealed packets come out exactly as they were sealed, damaged or
// foreign ones never come out, and clear media is dropped once keys are agreed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/MediaFlowTable.h"
#include "KelvarinCore/MediaReceiver.h"
#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace {

using namespace kelvarin;
using boost::asio::ip::udp;

constexpr std::size_t kMaxDatagram = 65'536;

struct Pair {
  explicit Pair(std::uint32_t id) : sessionID(id) {
    const Bytes nonce = CryptoSession::randomNonce(32);
    host->establish(client->publicKeyData(), nonce, sessionID);
    client->establish(host->publicKeyData(), nonce, sessionID);
  }
  std::uint32_t sessionID;
  std::shared_ptr<CryptoSession> host = std::make_shared<CryptoSession>(PeerRole::controlled);
  std::shared_ptr<CryptoSession> client = std::make_shared<CryptoSession>(PeerRole::controller);
};

struct World {
  Pair viewer{7};
  Pair stranger{8};
  std::shared_ptr<CryptoSession> unestablished = std::make_shared<CryptoSession>(PeerRole::controlled);
};

// Stops the run, naming the check, so libFuzzer saves the input.
void fail(const char* check, int line) {
  std::fprintf(stderr, "check failed at line %d: %s\n", line, check);
  std::abort();
}
#define require(condition) ((condition) ? void() : fail(#condition, __LINE__))

Bytes mediaPacket(FuzzedDataProvider& in, std::uint32_t sequence) {
  VideoPacketHeader header;
  header.flags = VideoPacketHeader::Flags(in.ConsumeIntegral<std::uint8_t>() & ~VideoPacketHeader::Flags::encrypted);
  header.frameID = in.ConsumeIntegral<std::uint32_t>();
  header.chunkCount = in.ConsumeIntegralInRange<std::uint16_t>(0, 4);
  header.chunkIndex = in.ConsumeIntegralInRange<std::uint16_t>(0, 4);
  header.packetSequence = sequence;
  Bytes packet = header.encoded();
  const Bytes payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

void fuzzHost(FuzzedDataProvider& in, World& world) {
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  const std::vector<udp::endpoint> sources{{loopback, 5000},
                                           {loopback, 5001},
                                           {boost::asio::ip::make_address("::ffff:127.0.0.1"), 5002},
                                           {boost::asio::ip::make_address("10.0.0.9"), 5000},
                                           {boost::asio::ip::make_address("::1"), 5000}};

  MediaFlowTable table(kMaxDatagram);
  MediaFlowTable::Viewer viewer{world.viewer.host, loopback};
  std::uint64_t now = 1;
  std::uint32_t sequence = in.ConsumeIntegral<std::uint32_t>();
  std::optional<std::uint32_t> newestSealed;  // of the viewer's packets that opened
  std::set<Bytes> seen;                        // sealed packets already checked with the viewer's key
  std::set<udp::endpoint> saidHello;           // sources that sent the viewer's hello

  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    const udp::endpoint& from = sources[in.ConsumeIntegralInRange<std::size_t>(0, sources.size() - 1)];
    Bytes datagram;
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:
        datagram = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 80));
        break;
      case 1: {
        const std::uint32_t id = in.ConsumeBool() ? world.viewer.sessionID : in.ConsumeIntegral<std::uint32_t>();
        const std::string text = std::string(MediaFlowTable::helloPrefix) + std::to_string(id) +
                                 (in.ConsumeBool() ? "" : in.ConsumeRandomLengthString(4));
        datagram.assign(text.begin(), text.end());
        break;
      }
      case 2:
      case 3:
        // The viewer's next packet, or one with an older sequence number (sealed afresh, not a copy).
        sequence += in.ConsumeIntegralInRange<std::uint32_t>(0, 3) - 1;
        datagram = world.viewer.client->encryptMedia(mediaPacket(in, sequence));
        break;
      case 4:
        if (!seen.empty()) {  // a replay of a packet already seen
          auto it = seen.begin();
          std::advance(it, in.ConsumeIntegralInRange<std::size_t>(0, seen.size() - 1));
          datagram = *it;
        }
        break;
      case 5:
        datagram = world.stranger.client->encryptMedia(mediaPacket(in, sequence + 1));
        break;
      case 6:
        datagram = mediaPacket(in, ++sequence);  // clear
        break;
      default:
        // The installed viewer changes: no session, one not established, no address, or the viewer again.
        switch (in.ConsumeIntegralInRange(0, 3)) {
          case 0: viewer = {nullptr, loopback}; break;
          case 1: viewer = {world.unestablished, loopback}; break;
          case 2: viewer.address.reset(); break;
          default: viewer = {world.viewer.host, loopback}; break;
        }
        if (const auto peer = table.adoptHelloFlow(viewer)) {
          require(viewer.session == world.viewer.host && viewer.address && saidHello.count(*peer) > 0);
          require(table.currentPeer() == peer);
        }
        continue;
    }
    if (!datagram.empty() && in.ConsumeBool() && in.ConsumeBool()) {
      datagram[in.ConsumeIntegralInRange<std::size_t>(0, datagram.size() - 1)] ^= 0x01;  // damaged
    }
    const bool replay = seen.count(datagram) > 0;
    const auto header = VideoPacketHeader::decode(datagram);
    // The viewer's genuine packet: damage (even damage undone by more damage) is judged by the key.
    bool viewerSealed = false;
    if (header && header->isEncrypted()) {
      try {
        world.viewer.host->decryptMedia(datagram);
        viewerSealed = true;
      } catch (const std::exception&) {
      }
    }
    const auto before = table.currentPeer();
    now += in.ConsumeIntegralInRange<std::uint64_t>(0, 40'000'000);

    const MediaFlowTable::Verdict verdict = table.admit(datagram, from, now, viewer);

    const bool established = viewer.session && viewer.session->isEstablished();
    if (!header && MediaFlowTable::helloSessionID(datagram) == world.viewer.sessionID) saidHello.insert(from);
    bool newest = false;
    if (viewerSealed && viewer.session == world.viewer.host) {
      newest = !newestSealed || static_cast<std::int32_t>(header->packetSequence - *newestSealed) > 0;
      if (newest) newestSealed = header->packetSequence;
    }
    require(verdict.deliver == !(established && header && !header->isEncrypted()));
    require(table.flowCount() <= MediaFlowTable::maxFlows);
    if (verdict.moveHere) {
      require(established && viewer.session == world.viewer.host && viewer.address);
      require(from.address() == loopback || from == sources[2]);  // the viewer's address, plain or mapped
      require(!replay);
      require(before != from && table.currentPeer() == from);
      require(newest || (!header && saidHello.count(from) > 0));
    } else {
      require(table.currentPeer() == before);
    }
    // A packet that arrived while no key could check it is not remembered: sent again, it is new to the
    // table (and it is the viewer's, so moving for it is no harm).
    if (viewerSealed && viewer.session == world.viewer.host) seen.insert(datagram);
  }
}

void fuzzClient(FuzzedDataProvider& in, World& world) {
  static Bytes openBuffer(kMaxDatagram);
  CryptoSession* const sessions[] = {nullptr, world.unestablished.get(), world.viewer.client.get()};
  CryptoSession* session = sessions[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
  const bool established = session && session->isEstablished();

  Bytes datagram;
  std::optional<Bytes> opened;  // the packet the viewer's host sealed, as the viewer must see it
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      Bytes packet = mediaPacket(in, in.ConsumeIntegral<std::uint32_t>());
      datagram = world.viewer.host->encryptMedia(packet);
      BigEndian::write32(packet.data() + 24, world.viewer.sessionID);  // filled in when sealed
      opened = std::move(packet);
      break;
    }
    case 1: datagram = world.stranger.host->encryptMedia(mediaPacket(in, 1)); break;
    case 2: datagram = mediaPacket(in, in.ConsumeIntegral<std::uint32_t>()); break;
    default: datagram = in.ConsumeRemainingBytes<std::uint8_t>(); break;
  }
  if (!datagram.empty() && in.ConsumeBool()) {
    datagram[in.ConsumeIntegralInRange<std::size_t>(0, datagram.size() - 1)] ^= in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
    opened.reset();  // damaged: it can no longer open
  }

  std::optional<Bytes> expected;
  const auto header = VideoPacketHeader::decode(datagram);
  if (!header) {
    expected = datagram;  // not media: as received
  } else if (header->isEncrypted()) {
    if (session == world.viewer.client.get()) expected = opened;
  } else if (!established) {
    expected = datagram;  // clear media before the keys are agreed
  }
  const auto accepted = MediaReceiver::accept(datagram, session, openBuffer);
  require(accepted.has_value() == expected.has_value());
  if (accepted) require(Bytes(accepted->begin(), accepted->end()) == *expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    fuzzHost(in, world);
  } else {
    fuzzClient(in, world);
  }
  return 0;
}
