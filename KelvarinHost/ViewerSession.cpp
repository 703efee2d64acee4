/*
 * Carries one viewer's identity, its outgoing messages and the notices held back for it. The two
 * public constructors delegate to a private one, which derives the peer's identity from the
 * transport. Sending splits on that transport: a direct viewer's messages go to its control
 * connection, a relay viewer's become JSON that is sealed here once the keys are established.
 * Notices wait until the accepting result and then a stream description have gone out, in that
 * order. A notice is sent with the notice lock held and may take the relay send lock inside it, so
 * the two must not be taken the other way round.
 */
#include "KelvarinHost/ViewerSession.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "KelvarinCore/CryptoPrimitives.h"
#include "KelvarinCore/Log.h"
#include "KelvarinCore/PeerText.h"

namespace kelvarin {

namespace {

std::string newUUID() {
  std::array<std::uint8_t, 16> bytes{};
  crypto::randomBytes(bytes);
  // Just the marked bits are overwritten and the other 122 stay random: 0xAB becomes 0x4B here,
  // and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the closing null make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// The relay and the start of the session's token, as lines about the viewer name it: the token comes from
// the relay, so it is escaped, and cut between characters.
std::string relayDescription(const RelayPeer& peer) {
  const std::string url = peer.relay ? peer.relay->urlString() : std::string();
  return url + "#" + relayTokenText(peer.sessionToken);
}

// A relay peer is told apart by URL and token together, a direct one by its address text. A null
// relay counts as an empty URL instead of being dereferenced.
PeerIdentity peerOf(const ViewerSession::Transport& transport, const std::string& remoteDescription) {
  if (const auto* peer = std::get_if<RelayPeer>(&transport)) {
    return PeerIdentity::ofRelaySession(peer->relay ? peer->relay->urlString() : std::string(), peer->sessionToken);
  }
  return PeerIdentity::ofAddress(remoteDescription);
}

}  // namespace

// H.264 is the one codec assumed, while the features named here are all switched on. The set
// stands until `setCapabilities` replaces it as a whole; nothing is merged.
DeviceCapabilities ViewerSession::placeholderCapabilities() {
  DeviceCapabilities c;
  c.codecs = {VideoCodec::h264};
  c.supportsAudio = c.supportsFEC = c.supportsNACK = c.supportsTCPFallback = c.supportsClipboard = true;
  c.supportsRichClipboard = c.supportsFileTransfer = c.supportsVirtualDisplay = c.supportsPrivacyScreen = true;
  c.supports444 = c.supportsGamepad = c.supportsHDR10 = c.supports120Hz = c.supportsRSFEC = true;
  c.supportsCursorSync = c.supportsWoL = c.supportsMicReturn = c.supportsOpus = c.supportsPenInput = true;
  c.supportsUSBRedirect = c.supportsRemotePrint = c.supportsAutoResolution = c.supportsWindowShare = true;
  return c;
}

ViewerSession::ViewerSession(std::shared_ptr<ControlConnection> connection, std::uint64_t nowMicros)
    : ViewerSession(Transport(connection), connection ? connection->remoteDescription() : std::string(),
                    "Controller", TransportPath::directUDP, nowMicros) {}

// `peer` is copied, not moved, into the transport: `relayDescription` reads it in the same
// argument list, and the order in which arguments are evaluated is not fixed.
ViewerSession::ViewerSession(RelayPeer peer, std::string peerName, std::uint64_t nowMicros)
    : ViewerSession(Transport(peer), relayDescription(peer), std::move(peerName), TransportPath::relayUDP,
                    nowMicros) {}

// Members are initialised in the order the class declares them, so `transport` and
// `remoteDescription` must stay declared before `peer`, and `peer` before the two fields taken
// from it. `this->` picks the members, because the parameters of the same name have been moved
// from by then.
ViewerSession::ViewerSession(Transport transport, std::string remoteDescription, std::string peerName,
                             TransportPath path, std::uint64_t nowMicros)
    : id(newUUID()),
      transport(std::move(transport)),
      remoteDescription(std::move(remoteDescription)),
      peer(peerOf(this->transport, this->remoteDescription)),
      sourceAddress(peer.source),
      peerKey(peer.key()),
      cryptoSession(std::make_shared<CryptoSession>(PeerRole::controlled)),
      nonce(CryptoSession::randomNonce(CryptoSession::challengeNonceByteCount)),
      transportPath(path),
      lastSeenMicros(nowMicros),
      peerName_(std::move(peerName)),
      capabilities_(placeholderCapabilities()) {}

// The returned pointer shares ownership, so the connection outlives the caller's use of it.
std::shared_ptr<ControlConnection> ViewerSession::connection() const {
  if (const auto* direct = std::get_if<std::shared_ptr<ControlConnection>>(&transport)) return *direct;
  return nullptr;
}

void ViewerSession::send(const ControlMessage& message) const {
  if (const auto connection = this->connection()) {
    connection->send(message);
    return;
  }
  const RelayPeer& peer = std::get<RelayPeer>(transport);
  if (!peer.relay) return;
  try {
    const std::string json = message.toJson();
    const ByteView plain(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    // Before the keys are agreed the JSON goes out as it is, which is how the handshake itself
    // travels.
    if (cryptoSession->isEstablished()) {
      std::lock_guard guard(relaySendMutex_);
      peer.relay->sendControlRaw(cryptoSession->encryptControl(plain), peer.sessionToken);
    } else {
      peer.relay->sendControlRaw(plain, peer.sessionToken);
    }
  } catch (const std::exception& error) {
    // The message is dropped after logging, with no retry, and the caller is not told.
    Log::error("relay control send failed for viewer " + id + ": " + error.what());
  }
}

// The flag is set under the notice lock before the message leaves, so a description from another
// thread waits and then follows the result. A relay failure is logged but leaves the flag set.
void ViewerSession::sendPlaintextThenEnableEncryption(const ControlMessage& message) const {
  std::lock_guard guard(noticeMutex_);
  resultSent_ = true;
  if (const auto connection = this->connection()) {
    connection->sendPlaintextThenEnableEncryption(message, cryptoSession);
    return;
  }
  // Over the relay nothing has to be switched: the keys are agreed, so every later send seals.
  const RelayPeer& peer = std::get<RelayPeer>(transport);
  if (!peer.relay) return;
  try {
    const std::string json = message.toJson();
    // Handed to the relay directly, because `send` would seal it now that the keys are
    // established.
    peer.relay->sendControlRaw(ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                               peer.sessionToken);
  } catch (const std::exception& error) {
    Log::error("relay plaintext handshake failed for viewer " + id + ": " + error.what());
  }
}

void ViewerSession::sendStreamInfo(const StreamInfo& info) const {
  std::lock_guard guard(noticeMutex_);
  // Noted for a description sent before the result too; no count given is stored as -1.
  toldViewerCount = info.activeViewerCount.value_or(-1);
  send(ControlMessage::streamInfo(info));
  // One sent before the result is not read by the controller, and does not count.
  if (!resultSent_ || streamDescribed_) return;
  // Reached once per session. The held notices go out in the order they came, and the lock keeps a
  // new one from slipping in between.
  streamDescribed_ = true;
  for (const auto& text : heldNotices_) send(ControlMessage::error(Text(text)));
  heldNotices_.clear();
}

void ViewerSession::sendNotice(const std::string& text) const {
  std::lock_guard guard(noticeMutex_);
  noticeLocked(text);
}

void ViewerSession::sendNoticeOnce(const std::string& text) const {
  std::lock_guard guard(noticeMutex_);
  // The text is remembered even if the notice is merely held, so a repeat is swallowed in both
  // phases.
  if (toldOnce_.insert(text).second) noticeLocked(text);
}

// Clearing both places lets the same text be told again later. It also drops a held notice of
// equal text that came through `sendNotice`; one already sent is not recalled.
void ViewerSession::forgetNotice(const std::string& text) const {
  std::lock_guard guard(noticeMutex_);
  toldOnce_.erase(text);
  std::erase(heldNotices_, text);
}

// The caller must hold `noticeMutex_`, which is not recursive, so it cannot be locked again here.
// Equal texts are merged just while held: after the description, two calls send two messages.
void ViewerSession::noticeLocked(const std::string& text) const {
  if (streamDescribed_) {
    send(ControlMessage::error(Text(text)));
  } else if (std::find(heldNotices_.begin(), heldNotices_.end(), text) == heldNotices_.end()) {
    heldNotices_.push_back(text);
  }
}

bool ViewerSession::mayAnswerPreLoginPing(std::uint64_t nowMicros) const {
  // Taking a token changes the bucket, so even this const method needs the lock.
  std::lock_guard guard(pingMutex_);
  return preLoginPings_.take(nowMicros);
}

std::string ViewerSession::peerName() const {
  std::lock_guard guard(mutex_);
  // Returned as a copy, since a reference would be read after the lock is released.
  return peerName_;
}
void ViewerSession::setPeerName(std::string name) {
  std::lock_guard guard(mutex_);
  peerName_ = std::move(name);
}
std::string ViewerSession::platform() const {
  std::lock_guard guard(mutex_);
  return platform_;
}
void ViewerSession::setPlatform(std::string platform) {
  std::lock_guard guard(mutex_);
  platform_ = std::move(platform);
}
DeviceCapabilities ViewerSession::capabilities() const {
  std::lock_guard guard(mutex_);
  return capabilities_;
}
void ViewerSession::setCapabilities(DeviceCapabilities capabilities) {
  std::lock_guard guard(mutex_);
  capabilities_ = std::move(capabilities);
}

}  // namespace kelvarin
