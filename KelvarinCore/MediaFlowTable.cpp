/*
 * Tracks the remote addresses that send to the media port and picks the one the stream should go
 * to. Each datagram goes through admit(), which refreshes the sender's flow, notes any hello, and
 * then decides separately on moving the stream and on delivery. Hellos are noted even before a
 * session is established, so adoptHelloFlow() can later select a flow that spoke too early. Both
 * paths write the same current peer, which is stored apart from the flow map and outlives its
 * entry there.
 */
#include "KelvarinCore/MediaFlowTable.h"

#include <charconv>
#include <exception>
#include <string_view>

#include "KelvarinCore/CryptoSession.h"
#include "KelvarinCore/NetworkEndpoint.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin {

using boost::asio::ip::udp;

MediaFlowTable::MediaFlowTable(std::size_t maxDatagramBytes) : openScratch_(maxDatagramBytes) {}

std::optional<std::uint32_t> MediaFlowTable::helloSessionID(ByteView datagram) {
  const std::string_view prefix = helloPrefix;
  // The prefix alone is not a hello; at least one more byte must follow.
  if (datagram.size() <= prefix.size() ||
      std::string_view(reinterpret_cast<const char*>(datagram.data()), prefix.size()) != prefix) {
    return std::nullopt;
  }
  const char* begin = reinterpret_cast<const char*>(datagram.data()) + prefix.size();
  const char* end = reinterpret_cast<const char*>(datagram.data()) + datagram.size();
  std::uint32_t id = 0;
  const auto [stop, error] = std::from_chars(begin, end, id);
  // The number must fill the rest of the datagram and fit 32 bits: "KELVARIN-HELLO|42" gives 42,
  // while "42x" or 4294967296 after the prefix gives nothing.
  if (error != std::errc() || stop != end) return std::nullopt;
  return id;
}

MediaFlowTable::Verdict MediaFlowTable::admit(ByteView datagram, const udp::endpoint& from, std::uint64_t nowMicros,
                                              const Viewer& viewer) {
  const bool established = viewer.session && viewer.session->isEstablished();
  const auto header = VideoPacketHeader::decode(datagram);

  Flow& flow = touch(from, nowMicros);
  if (!header) {
    if (const auto id = helloSessionID(datagram)) flow.helloSessionID = id;
  }
  Verdict verdict;
  if (established) {
    // Only the datagram's side is passed through unmapped(), so viewer.address must already be in
    // that form to compare equal.
    const bool fromViewerAddress = viewer.address && NetworkEndpoint::unmapped(from.address()) == *viewer.address;
    // Every sealed packet is checked, the current flow's included, so the newest sequence seen from
    // the viewer is known when a copy of an old packet turns up elsewhere.
    const bool newestSealedByViewer = header && header->isEncrypted() && opensWithKey(*viewer.session, datagram) &&
                                      isNewestFromViewer(viewer.session, header->packetSequence);
    // The hello is read from the flow, so it also counts when it came in an earlier datagram and
    // this one is some other non-media datagram. A flow without a hello holds an empty optional,
    // which equals no session ID.
    const bool helloFromViewer = !header && flow.helloSessionID == viewer.session->sessionID();
    if (fromViewerAddress && from != currentPeer_ && (helloFromViewer || newestSealedByViewer)) {
      currentPeer_ = from;
      verdict.moveHere = true;
    }
  }
  // After the keys are agreed every genuine media packet is sealed; a clear one is forged.
  verdict.deliver = !(established && header && !header->isEncrypted());
  return verdict;
}

std::optional<udp::endpoint> MediaFlowTable::adoptHelloFlow(const Viewer& viewer) {
  if (!viewer.session || !viewer.session->isEstablished() || !viewer.address) return std::nullopt;
  const udp::endpoint* latest = nullptr;
  std::uint64_t latestHeard = 0;
  for (const auto& [endpoint, flow] : flows_) {
    if (flow.helloSessionID != viewer.session->sessionID() ||
        NetworkEndpoint::unmapped(endpoint.address()) != *viewer.address) {
      continue;
    }
    // On equal times the later entry in map order wins.
    if (!latest || flow.lastHeardMicros >= latestHeard) {
      latest = &endpoint;
      latestHeard = flow.lastHeardMicros;
    }
  }
  if (!latest || *latest == currentPeer_) return std::nullopt;
  currentPeer_ = *latest;
  return currentPeer_;
}

MediaFlowTable::Flow& MediaFlowTable::touch(const udp::endpoint& from, std::uint64_t now) {
  auto found = flows_.find(from);
  if (found == flows_.end()) {
    // Expired flows are swept only when a new address appears. The first test keeps the unsigned
    // subtraction from wrapping if the clock value is behind an entry. A flow idle for exactly
    // 30,000,000 µs stays; one more microsecond drops it.
    std::erase_if(flows_, [&](const auto& entry) {
      return now >= entry.second.lastHeardMicros && now - entry.second.lastHeardMicros > flowIdleTimeoutMicros;
    });
    if (flows_.size() >= maxFlows) {
      auto oldest = flows_.end();
      for (auto it = flows_.begin(); it != flows_.end(); ++it) {
        // The current peer is passed over here, so a burst of new addresses cannot push out the
        // flow being served.
        if (it->first == currentPeer_) continue;
        if (oldest == flows_.end() || it->second.lastHeardMicros < oldest->second.lastHeardMicros) oldest = it;
      }
      if (oldest != flows_.end()) flows_.erase(oldest);
    }
    found = flows_.emplace(from, Flow{}).first;
  }
  found->second.lastHeardMicros = now;
  return found->second;
}

bool MediaFlowTable::opensWithKey(CryptoSession& session, ByteView datagram) {
  try {
    // Only success or failure matters: the opened bytes stay in the scratch buffer and the next
    // check overwrites them.
    session.decryptMedia(datagram, std::span<std::uint8_t>(openScratch_.data(), openScratch_.size()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool MediaFlowTable::isNewestFromViewer(const std::shared_ptr<CryptoSession>& session, std::uint32_t packetSequence) {
  const bool sameSession = !replaySession_.owner_before(session) && !session.owner_before(replaySession_);
  if (!sameSession) {  // another viewer's session: its sequence starts afresh
    replaySession_ = session;
    newestViewerSequence_.reset();
  }
  // Newer: the wrapping difference, read as signed, is positive.
  if (newestViewerSequence_ && static_cast<std::int32_t>(packetSequence - *newestViewerSequence_) <= 0) return false;
  newestViewerSequence_ = packetSequence;
  return true;
}

}  // namespace kelvarin
