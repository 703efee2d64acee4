/*
 * Seals and opens a session's control frames and media packets with AES-256-GCM, under keys that
 * establish derives from an X25519 secret. Each operation borrows a cipher context from a per-key
 * pool under the session's lock, runs the cipher outside it, and returns the context when the
 * lease ends. A generation number ties each lease to the keys it was taken with, so work that
 * overlaps a new establish can't put old contexts into the new pool or disturb the new counters.
 * Establish must succeed before anything can be sealed or an encrypted input opened. The static
 * helpers at the end need no session.
 */
#include "KelvarinCore/CryptoSession.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "KelvarinProtocol/BigEndian.h"
#include "KelvarinProtocol/KelvarinError.h"
#include "KelvarinProtocol/VideoPacketHeader.h"

namespace kelvarin {
namespace {

// Direction bytes: the data's direction, so the sealer uses its own and the opener the peer's.
constexpr std::uint8_t hostToClientControlDirection = 1;
constexpr std::uint8_t clientToHostControlDirection = 2;
constexpr std::uint8_t hostToClientMediaDirection = 0x11;
constexpr std::uint8_t clientToHostMediaDirection = 0x12;
// Goes into byte 1 of the nonce, so a control nonce and a media nonce differ even if their other
// bytes coincide.
constexpr std::uint8_t controlNonceTag = 0x43;  // 'C'
constexpr std::uint8_t mediaNonceTag = 0x4D;    // 'M'
constexpr std::size_t controlAadByteCount = 9;  // direction ‖ counter

// 2^64 mod 10: a 64-bit draw x whose x·10 has a low word below this would make some digits likelier.
constexpr std::uint64_t digitRejectionThreshold = 6;
constexpr int decimalBase = 10;

using crypto::AesGcmContext;
using crypto::GcmNonce;

// Being noreturn, it lets functions that return a value, such as generateSessionID, end in a catch
// block without a return statement.
[[noreturn]] void cryptoFailure(std::string text) { throw KelvarinError::cryptoFailure(std::move(text)); }

// Called before a lease or a counter is taken, so a short buffer costs neither. It throws
// std::length_error rather than a KelvarinError, as a wrong size is the caller's mistake.
void requireCapacity(std::span<std::uint8_t> out, std::size_t needed) {
  if (out.size() < needed) {
    throw std::length_error("crypto output buffer holds " + std::to_string(out.size()) + " bytes, needs " +
                            std::to_string(needed));
  }
}

// Bytes 2 and 3 stay zero and the counter fills bytes 4 to 11. Under one key only the counter
// varies, so each sealed frame needs its own counter value.
GcmNonce controlNonce(std::uint8_t direction, std::uint64_t counter) {
  GcmNonce nonce{};
  nonce[0] = direction;
  nonce[1] = controlNonceTag;
  BigEndian::write64(nonce.data() + 4, counter);
  return nonce;
}

// Binds the clear-text counter and the direction to the tag: a frame whose counter was altered in
// transit fails to open.
std::array<std::uint8_t, controlAadByteCount> controlAad(std::uint8_t direction, std::uint64_t counter) {
  std::array<std::uint8_t, controlAadByteCount> aad{};
  aad[0] = direction;
  BigEndian::write64(aad.data() + 1, counter);
  return aad;
}

// Not the header's field order: direction, 'M', chunk index, packet sequence, frame ID.
GcmNonce mediaNonce(std::uint8_t direction, const VideoPacketHeader& header) {
  // The fields fill all 12 bytes: direction 0, tag 1, chunk index 2-3, packet sequence 4-7, frame
  // ID 8-11. The session keeps no media counter, so the caller must never seal two different
  // packets with the same three header values under one key.
  GcmNonce nonce{};
  nonce[0] = direction;
  nonce[1] = mediaNonceTag;
  BigEndian::write16(nonce.data() + 2, header.chunkIndex);
  BigEndian::write32(nonce.data() + 4, header.packetSequence);
  BigEndian::write32(nonce.data() + 8, header.frameID);
  return nonce;
}

// The nonce serves as the HKDF salt, and the label with the session ID as the info: session 42
// gives "kelvarin-v2-h2c-control-42" for the first key. Both peers must build the same text byte
// for byte, or their keys differ.
crypto::SymmetricKey deriveKey(ByteView secret, ByteView nonce, std::string_view label, std::uint32_t sessionID) {
  std::string info(label);
  info += std::to_string(sessionID);
  crypto::SymmetricKey key{};
  crypto::hkdfSha256(secret, nonce, ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), key);
  return key;
}

ByteView bytesOf(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::uint64_t random64() {
  std::array<std::uint8_t, 8> bytes{};
  crypto::randomBytes(bytes);
  std::uint64_t value = 0;
  // Copied in native byte order, which doesn't matter because all eight bytes are random.
  std::memcpy(&value, bytes.data(), bytes.size());
  return value;
}

}  // namespace

// MARK: Context pool

crypto::AesGcmContext::Mode CryptoSession::modeOf(Slot slot) {
  return slot == sendControl || slot == sendMedia ? AesGcmContext::Mode::seal : AesGcmContext::Mode::open;
}

// The key is an array, so moving a slot copies the bytes and leaves them in the source. Wiping on
// destruction therefore also covers the temporaries that std::swap creates in establish.
CryptoSession::KeySlot::~KeySlot() { OPENSSL_cleanse(key.data(), key.size()); }

// A prepared cipher context borrowed from one key slot for one operation. Makes its own context
// (outside the session's lock) when the pool was empty, and hands it back when done.
class CryptoSession::ContextLease {
 public:
  // Must run with the session's lock held, as it reads the generation and takes from the pool. The
  // key is copied here because the slot may be replaced before context() gets to use it.
  ContextLease(CryptoSession& session, Slot slot)
      : session_(session), slot_(slot), generation_(session.generation_) {
    auto& idle = session.slots_[slot].idle;
    if (!idle.empty()) {
      context_ = std::move(idle.back());
      idle.pop_back();
    } else {
      key_ = session.slots_[slot].key;
      holdsKey_ = true;
    }
  }
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;
  // The key copy may still be here if context() was never called or failed. Returning a context
  // takes the session's lock, so a lease must not end on a thread that holds it.
  ~ContextLease() {
    wipeKey();
    if (context_) session_.giveBack(slot_, generation_, std::move(context_));
  }

  std::uint64_t generation() const { return generation_; }

  // Building a context can throw PrimitiveError, so callers make this call inside the try block
  // that also covers the cipher operation.
  AesGcmContext& context() {
    if (!context_) {
      context_ = std::make_unique<AesGcmContext>(key_, modeOf(slot_));
      wipeKey();
    }
    return *context_;
  }

 private:
  void wipeKey() {
    if (holdsKey_) OPENSSL_cleanse(key_.data(), key_.size());
    holdsKey_ = false;
  }

  CryptoSession& session_;
  Slot slot_;
  std::uint64_t generation_;
  crypto::SymmetricKey key_{};  // only when the pool was empty, to make a context from
  bool holdsKey_ = false;
  std::unique_ptr<AesGcmContext> context_;
};

void CryptoSession::giveBack(Slot slot, std::uint64_t generation, std::unique_ptr<AesGcmContext> context) {
  // The pool has no fixed limit; it grows to about the number of operations that have run on this
  // slot at the same time.
  std::unique_lock guard(lock_);
  // A context of keys that a later establish replaced is freed (after unlocking) instead.
  if (generation == generation_) slots_[slot].idle.push_back(std::move(context));
  guard.unlock();
}

// MARK: Construction and establish

namespace {

// Lets the constructors translate a failure while still creating the const key pair in their
// initializer lists. There publicKey_ reads keyPair_, so keyPair_ must stay declared before it.
crypto::X25519KeyPair makeKeyPair(const std::function<crypto::X25519KeyPair()>& make) {
  try {
    return make();
  } catch (const crypto::PrimitiveError& error) {
    cryptoFailure(std::string("X25519 key pair unavailable: ") + error.what());
  }
}

}  // namespace

CryptoSession::CryptoSession(PeerRole role)
    : role_(role), keyPair_(makeKeyPair(&crypto::X25519KeyPair::generate)), publicKey_(keyPair_.publicKey()) {}

CryptoSession::CryptoSession(PeerRole role, ByteView rawPrivateKey)
    : role_(role),
      keyPair_(makeKeyPair([&] { return crypto::X25519KeyPair::fromRawPrivateKey(rawPrivateKey); })),
      publicKey_(keyPair_.publicKey()) {}

CryptoSession::~CryptoSession() = default;

bool CryptoSession::isEstablished() const {
  std::lock_guard guard(lock_);
  return established_;
}

std::uint8_t CryptoSession::controlDirection(bool sending) const {
  // The controlled peer is the host. A host that sends (true == true) and a client that receives
  // (false == false) both get host-to-client, so the sealer and the opener of a frame arrive at
  // the same byte.
  const bool hostToClient = (role_ == PeerRole::controlled) == sending;
  return hostToClient ? hostToClientControlDirection : clientToHostControlDirection;
}

std::uint8_t CryptoSession::mediaDirection(bool sending) const {
  const bool hostToClient = (role_ == PeerRole::controlled) == sending;
  return hostToClient ? hostToClientMediaDirection : clientToHostMediaDirection;
}

// Builds the complete new key set in local variables and installs it in one locked step. A failure
// before that step leaves the previous keys, counters and session ID in use.
void CryptoSession::establish(ByteView peerPublicKeyData, ByteView nonce, std::uint32_t sessionID) {
  if (peerPublicKeyData.size() != crypto::x25519KeyByteCount) {
    cryptoFailure("invalid peer public key: expected 32 bytes, got " + std::to_string(peerPublicKeyData.size()));
  }
  std::array<std::uint8_t, crypto::x25519KeyByteCount> secret{};
  try {
    secret = keyPair_.agree(peerPublicKeyData);
  } catch (const crypto::PrimitiveError& error) {
    cryptoFailure(std::string("X25519 key agreement failed: ") + error.what());
  }

  // Everything expensive happens before the lock: agreement, derivation and the key schedules.
  std::array<KeySlot, slotCount> fresh;
  std::array<std::uint8_t, crypto::sha256ByteCount> fingerprint{};
  try {
    const auto h2cControl = deriveKey(secret, nonce, hostToClientControlLabel, sessionID);
    const auto c2hControl = deriveKey(secret, nonce, clientToHostControlLabel, sessionID);
    const auto h2cMedia = deriveKey(secret, nonce, hostToClientMediaLabel, sessionID);
    const auto c2hMedia = deriveKey(secret, nonce, clientToHostMediaLabel, sessionID);
    const bool host = role_ == PeerRole::controlled;
    // Both peers derive the same four keys and differ only in where they put them: the host's
    // sending key is the client's receiving key.
    fresh[sendControl].key = host ? h2cControl : c2hControl;
    fresh[recvControl].key = host ? c2hControl : h2cControl;
    fresh[sendMedia].key = host ? h2cMedia : c2hMedia;
    fresh[recvMedia].key = host ? c2hMedia : h2cMedia;
    // One context per slot is prepared in advance, so the first operation on each needs no key
    // schedule. Further ones are made only when operations overlap.
    for (std::size_t slot = 0; slot < slotCount; ++slot) {
      fresh[slot].idle.push_back(std::make_unique<AesGcmContext>(fresh[slot].key, modeOf(static_cast<Slot>(slot))));
    }
    // One key can stand for all four, since the same secret, nonce and session ID determine them
    // all. Storing its digest lets the session recognise a repeat without keeping old keys.
    fingerprint = crypto::sha256(h2cControl);
  } catch (const crypto::PrimitiveError& error) {
    OPENSSL_cleanse(secret.data(), secret.size());
    cryptoFailure(std::string("session key derivation failed: ") + error.what());
  }
  OPENSSL_cleanse(secret.data(), secret.size());

  std::unique_lock guard(lock_);
  // The same peer key, nonce and session ID give the same keys; with the counters reset that would
  // seal different frames under repeated GCM nonces.
  if (std::find(usedKeyFingerprints_.begin(), usedKeyFingerprints_.end(), fingerprint) != usedKeyFingerprints_.end()) {
    guard.unlock();
    cryptoFailure("session keys already used: establish needs a new nonce, peer key or session ID");
  }
  // Comes first because it may need memory: if it throws, nothing has been installed yet.
  // Fingerprints are kept for the life of the session, one per successful establish.
  usedKeyFingerprints_.push_back(fingerprint);
  std::swap(slots_, fresh);  // the old keys and contexts are released after unlocking
  // Leases taken earlier finish with their old key, but the mismatch now keeps their contexts out
  // of the new pool and their counters out of the new state.
  ++generation_;
  established_ = true;
  // The first frame carries counter 1, which is above the receiver's starting 0. A frame with
  // counter 0 is therefore never accepted.
  sendControlCounter_ = 1;
  recvControlCounter_ = 0;
  // The release store pairs with the acquire load in sessionID(), which reads the value without
  // taking the lock.
  sessionID_.store(sessionID, std::memory_order_release);
  guard.unlock();
}

// MARK: Control frames

Bytes CryptoSession::encryptControl(ByteView plaintext) {
  Bytes out(plaintext.size() + controlOverheadByteCount);
  out.resize(encryptControl(plaintext, out));
  return out;
}

std::size_t CryptoSession::encryptControl(ByteView plaintext, std::span<std::uint8_t> out) {
  const std::size_t total = plaintext.size() + controlOverheadByteCount;
  requireCapacity(out, total);
  std::uint64_t counter = 0;
  // Counter and lease are taken under one lock, so the counter belongs to the key it will be used
  // with. The lease can't be copied; it is constructed directly in place as the lambda returns.
  ContextLease lease = [&] {
    std::lock_guard guard(lock_);
    if (!established_) cryptoFailure("control encryption key not established");
    counter = sendControlCounter_++;
    return ContextLease(*this, sendControl);
  }();

  const std::uint8_t direction = controlDirection(true);
  const auto aad = controlAad(direction, counter);
  try {
    // A 100-byte plaintext gives 124 bytes: counter in 0-7, ciphertext in 8-107, tag in 108-123.
    BigEndian::write64(out.data(), counter);
    lease.context().seal(controlNonce(direction, counter), aad, plaintext, out.data() + controlCounterByteCount,
                         out.data() + controlCounterByteCount + plaintext.size());
  } catch (const crypto::PrimitiveError& error) {
    {
      // Give the counter back when no other frame took one since; otherwise it is simply skipped.
      std::lock_guard guard(lock_);
      // If counter 7 failed and the next is still 8, it goes back to 7. If another thread has
      // taken 8, the next is 9 and 7 stays unused, which the receiver tolerates because it only
      // requires rising values. After a new establish the counter belongs to other keys and is
      // left alone.
      if (generation_ == lease.generation() && sendControlCounter_ == counter + 1) sendControlCounter_ = counter;
    }
    cryptoFailure(std::string("control seal failed: ") + error.what());
  }
  return total;
}

Bytes CryptoSession::decryptControl(ByteView frame) {
  // A frame under 24 bytes gets an empty buffer instead of a wrapped-around size, and the call
  // below then rejects it.
  Bytes out(frame.size() >= controlOverheadByteCount ? frame.size() - controlOverheadByteCount : 0);
  out.resize(decryptControl(frame, out));
  return out;
}

std::size_t CryptoSession::decryptControl(ByteView frame, std::span<std::uint8_t> out) {
  if (frame.size() < controlOverheadByteCount) cryptoFailure("encrypted control frame too short");
  const std::size_t plainSize = frame.size() - controlOverheadByteCount;
  requireCapacity(out, plainSize);
  std::uint64_t last = 0;
  ContextLease lease = [&] {
    std::lock_guard guard(lock_);
    if (!established_) cryptoFailure("control decryption key not established");
    last = recvControlCounter_;
    return ContextLease(*this, recvControl);
  }();

  const std::uint64_t counter = BigEndian::read64(frame.data());
  const auto replayed = [counter] {
    cryptoFailure("replayed or out-of-order control frame counter " + std::to_string(counter));
  };
  // Refuses an old counter before spending a decryption on it. After 5 has been accepted, 8 passes
  // and a late 6 or 7 is refused, so frames have to be opened in sending order.
  if (last >= counter) replayed();

  const std::uint8_t direction = controlDirection(false);
  const auto aad = controlAad(direction, counter);
  try {
    lease.context().open(controlNonce(direction, counter), aad, frame.subspan(controlCounterByteCount, plainSize),
                         frame.last(tagByteCount), out.data());
  } catch (const crypto::PrimitiveError& error) {
    cryptoFailure(std::string("control AES-GCM authentication failed: ") + error.what());
  }

  std::unique_lock guard(lock_);
  // Only raise the counter of the keys this frame was opened with. Test again: another thread may
  // have accepted this very frame (or a later one) while it was being opened.
  if (generation_ == lease.generation()) {
    if (recvControlCounter_ >= counter) {
      guard.unlock();
      replayed();
    }
    // Raised only after the tag has verified. Otherwise a damaged frame showing a huge counter
    // would cause the genuine frames after it to be refused as replays.
    recvControlCounter_ = counter;
  }
  guard.unlock();
  return plainSize;
}

// MARK: Media packets

Bytes CryptoSession::encryptMedia(ByteView packet) {
  Bytes out(packet.size() + mediaOverheadByteCount);
  out.resize(encryptMedia(packet, out));
  return out;
}

std::size_t CryptoSession::encryptMedia(ByteView packet, std::span<std::uint8_t> out) {
  auto header = VideoPacketHeader::decode(packet);
  if (!header || header->headerVersion < VideoPacketHeader::v2Version) {
    cryptoFailure("media encryption requires v2 packet header");
  }
  const std::size_t total = packet.size() + mediaOverheadByteCount;
  requireCapacity(out, total);
  ContextLease lease = [&] {
    std::lock_guard guard(lock_);
    if (!established_) cryptoFailure("media encryption key not established");
    // Read under the same lock as the lease, so the ID and the key come from the same establish;
    // the lock gives the ordering, so a relaxed load is enough. A non-zero ID from the caller is
    // kept.
    if (header->sessionID == 0) header->sessionID = sessionID_.load(std::memory_order_relaxed);
    return ContextLease(*this, sendMedia);
  }();

  // Set before encoding so that the flag is part of the authenticated header. The receiver checks
  // the header bytes as they arrive, with the flag still set.
  header->flags.insert(VideoPacketHeader::Flags::encrypted);
  constexpr std::size_t headerSize = VideoPacketHeader::v2ByteCount;
  header->encode(out.data());  // these 28 bytes are both the output header and the additional data
  const ByteView payload = packet.subspan(headerSize);
  try {
    lease.context().seal(mediaNonce(mediaDirection(true), *header), ByteView(out.data(), headerSize), payload,
                         out.data() + headerSize, out.data() + headerSize + payload.size());
  } catch (const crypto::PrimitiveError& error) {
    cryptoFailure(std::string("media seal failed: ") + error.what());
  }
  return total;
}

Bytes CryptoSession::decryptMedia(ByteView packet) {
  // Sized for a packet without the encrypted flag, which is copied whole. For a sealed one the
  // resize drops the 16 bytes the tag took up.
  Bytes out(packet.size());
  out.resize(decryptMedia(packet, out));
  return out;
}

std::size_t CryptoSession::decryptMedia(ByteView packet, std::span<std::uint8_t> out) {
  auto header = VideoPacketHeader::decode(packet);
  if (!header) cryptoFailure("invalid media header");
  if (!header->isEncrypted()) {
    requireCapacity(out, packet.size());
    std::copy(packet.begin(), packet.end(), out.begin());
    return packet.size();
  }
  const std::size_t headerSize = header->encodedByteCount();  // 20 for version 1, else 28
  if (packet.size() < headerSize + tagByteCount) cryptoFailure("encrypted media packet too short");
  // Counts header and payload together. A 144-byte packet with a 28-byte header gives 128, of
  // which 100 bytes are ciphertext starting at offset 28.
  const std::size_t plainSize = packet.size() - tagByteCount;
  requireCapacity(out, plainSize);
  ContextLease lease = [&] {
    std::lock_guard guard(lock_);
    if (!established_) cryptoFailure("media decryption key not established");
    return ContextLease(*this, recvMedia);
  }();

  try {
    // The nonce is rebuilt from the received header, using the sender's direction. The additional
    // data is the header exactly as received, so a change to any of its bytes makes the tag fail.
    lease.context().open(mediaNonce(mediaDirection(false), *header), packet.first(headerSize),
                         packet.subspan(headerSize, plainSize - headerSize), packet.last(tagByteCount),
                         out.data() + headerSize);
  } catch (const crypto::PrimitiveError& error) {
    cryptoFailure(std::string("media AES-GCM authentication failed: ") + error.what());
  }
  header->flags.remove(VideoPacketHeader::Flags::encrypted);
  // The header is written only after the tag has matched; on failure the output holds no valid
  // packet.
  header->encode(out.data());
  return plainSize;
}

// MARK: Handshake helpers

Bytes CryptoSession::randomNonce(std::size_t byteCount) {
  Bytes nonce(byteCount);
  try {
    crypto::randomBytes(nonce);
  } catch (const crypto::PrimitiveError& error) {
    cryptoFailure(error.what());
  }
  return nonce;
}

std::string CryptoSession::generateAccessCode(int digits) {
  const int count = std::clamp(digits, minAccessCodeDigits, maxAccessCodeDigits);
  std::string code;
  code.reserve(static_cast<std::size_t>(count));
  try {
    while (code.size() < static_cast<std::size_t>(count)) {
      // Multiply-and-reject: the high word of x·10 is a digit, uniform once the biased low words are redrawn.
      const unsigned __int128 product = static_cast<unsigned __int128>(random64()) * decimalBase;
      // Redraws 6 of the 2^64 possible values, leaving a count that divides evenly among ten
      // digits. For example, x = 2^63 gives exactly 5·2^64, whose low word is 0, so it is redrawn;
      // 2^63 + 1 has low word 10 and yields the digit 5.
      if (static_cast<std::uint64_t>(product) < digitRejectionThreshold) continue;
      code.push_back(static_cast<char>('0' + static_cast<int>(product >> 64)));
    }
  } catch (const crypto::PrimitiveError& error) {
    cryptoFailure(error.what());
  }
  return code;
}

std::uint32_t CryptoSession::generateSessionID() {
  try {
    for (;;) {
      std::array<std::uint8_t, 4> bytes{};
      crypto::randomBytes(bytes);
      const std::uint32_t id = BigEndian::read32(bytes.data());
      // Redrawing on zero keeps the remaining values equally likely. A zero ID would also be taken
      // by encryptMedia as a field to fill in.
      if (id != 0) return id;  // 0 means "no session" in media headers
    }
  } catch (const crypto::PrimitiveError& error) {
    cryptoFailure(error.what());
  }
}

Bytes CryptoSession::computeAccessCodeProof(std::string_view accessCode, ByteView nonce, ByteView clientPublicKey,
                                            ByteView hostPublicKey) {
  // The keys go in by role, client first and then host, not as own and peer. Both sides must pass
  // them in that order, or their proofs won't match.
  Bytes message;
  message.reserve(nonce.size() + clientPublicKey.size() + hostPublicKey.size());
  message.insert(message.end(), nonce.begin(), nonce.end());
  message.insert(message.end(), clientPublicKey.begin(), clientPublicKey.end());
  message.insert(message.end(), hostPublicKey.begin(), hostPublicKey.end());
  try {
    const auto mac = crypto::hmacSha256(bytesOf(accessCode), message);
    return Bytes(mac.begin(), mac.end());
  } catch (const crypto::PrimitiveError& error) {
    cryptoFailure(std::string("access-code proof failed: ") + error.what());
  }
}

bool CryptoSession::verifyAccessCodeProof(ByteView proof, std::string_view accessCode, ByteView nonce,
                                          ByteView clientPublicKey, ByteView hostPublicKey) noexcept {
  try {
    const Bytes expected = computeAccessCodeProof(accessCode, nonce, clientPublicKey, hostPublicKey);
    // The size is compared first because CRYPTO_memcmp reads expected.size() bytes from both
    // buffers.
    return proof.size() == expected.size() && CRYPTO_memcmp(proof.data(), expected.data(), expected.size()) == 0;
  } catch (...) {
    // Catches everything, including a failed allocation: the function is noexcept, so an escaping
    // exception would end the program. An error counts as a proof that doesn't match.
    return false;
  }
}

std::string CryptoSession::sha256Hex(ByteView data) {
  std::array<std::uint8_t, crypto::sha256ByteCount> digest{};
  try {
    digest = crypto::sha256(data);
  } catch (const crypto::PrimitiveError& error) {
    cryptoFailure(error.what());
  }
  return crypto::lowercaseHex(digest);
}

std::string CryptoSession::sha256Hex(std::string_view text) { return sha256Hex(bytesOf(text)); }

bool CryptoSession::constantTimeEqual(std::string_view a, std::string_view b) noexcept {
  // Texts of different length return at once, so the running time can reveal the length but not
  // where the contents differ.
  if (a.size() != b.size()) return false;
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Once a bit is set it stays set: '4' ^ '5' leaves 1, and later equal characters can't clear
    // it. Two empty texts skip the loop and compare equal.
    difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace kelvarin
