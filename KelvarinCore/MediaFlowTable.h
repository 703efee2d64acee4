#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "KelvarinProtocol/Bytes.h"

namespace kelvarin {

class CryptoSession;

// What the media server decides for each datagram on its port, without the socket: which remote
// addresses are flows, which flow the stream goes to, and which datagrams reach the owner.
//
// The stream moves only to a flow on the IP address of the viewer's control connection, and only
// when that flow proves it is the viewer's: it sent the viewer's hello ("KELVARIN-HELLO|" + the
// session ID in decimal), or a media packet that opens with the viewer's key and is newer (by its
// packet sequence) than every packet of the viewer opened before. A session ID travels in clear in
// every media header and sealed packets can be captured, so neither the ID nor a replayed packet
// proves anything.
//
// Once the viewer's session is established, media packets without the encrypted flag are not passed
// on: every genuine one is sealed. A plain value: its owner runs it on one serial queue.
class MediaFlowTable {
 public:
  static constexpr std::string_view helloPrefix = "KELVARIN-HELLO|";
  // Remote addresses remembered at once; the least recently heard is forgotten first.
  static constexpr std::size_t maxFlows = 64;
  // A flow not heard from for this long is forgotten.
  static constexpr std::uint64_t flowIdleTimeoutMicros = 30'000'000;

  // The viewer whose session is installed, as the server knows it right now.
  struct Viewer {
    std::shared_ptr<CryptoSession> session;           // absent: nobody can prove a flow
    std::optional<boost::asio::ip::address> address;  // of its control connection
  };

  struct Verdict {
    bool deliver = false;  // pass the datagram to the owner, as received
    bool moveHere = false;  // the stream goes to the datagram's source from now on
  };

  // Opening a packet to check it needs room for the largest datagram the socket can deliver.
  explicit MediaFlowTable(std::size_t maxDatagramBytes);

  // One datagram from `from`. When the verdict says to move, the table takes `from` as the current flow.
  Verdict admit(ByteView datagram, const boost::asio::ip::udp::endpoint& from, std::uint64_t nowMicros,
                const Viewer& viewer);
  // The newest flow that said the viewer's hello (one may have come before the session did), when it is
  // not the current one; it becomes the current one.
  std::optional<boost::asio::ip::udp::endpoint> adoptHelloFlow(const Viewer& viewer);

  const std::optional<boost::asio::ip::udp::endpoint>& currentPeer() const { return currentPeer_; }
  std::size_t flowCount() const { return flows_.size(); }

  // The session ID of a hello datagram, or nothing when the datagram is not one.
  static std::optional<std::uint32_t> helloSessionID(ByteView datagram);

 private:
  struct Flow {
    std::uint64_t lastHeardMicros = 0;
    std::optional<std::uint32_t> helloSessionID;  // of the last hello from it
  };

  Flow& touch(const boost::asio::ip::udp::endpoint& from, std::uint64_t now);
  bool opensWithKey(CryptoSession& session, ByteView datagram);
  // Whether a packet just opened with `session`'s key is newer than all before it; remembers it.
  bool isNewestFromViewer(const std::shared_ptr<CryptoSession>& session, std::uint32_t packetSequence);

  std::map<boost::asio::ip::udp::endpoint, Flow> flows_;
  std::optional<boost::asio::ip::udp::endpoint> currentPeer_;
  Bytes openScratch_;
  // The session whose packets the sequence below belongs to. Compared by identity (owner), so a
  // session installed again keeps its window, and a new one at a freed one's address does not inherit it.
  std::weak_ptr<CryptoSession> replaySession_;
  std::optional<std::uint32_t> newestViewerSequence_;  // of the packets opened with its key
};

}  // namespace kelvarin
