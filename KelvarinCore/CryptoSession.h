#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinCore/CryptoPrimitives.h"
#include "KelvarinProtocol/Bytes.h"
#include "KelvarinProtocol/PeerRole.h"

namespace kelvarin {

// The security object of one session between a host and one controller: this side's X25519 key
// pair, and after `establish` four AES-256-GCM keys (one per direction for control frames and for
// media packets), the control-frame counters and the session ID.
//
// Shared by reference (std::shared_ptr) between its owner and the transports. Any thread may call
// any member. One mutex guards keys, counters and session ID; it is held only to read or install
// them, never while a key agreement, a derivation or an AES-GCM operation runs.
//
// Every failure throws KelvarinError::cryptoFailure and changes no key, counter or session ID.
//
// Security note: the access-code proof is an HMAC over public values keyed by a short code, and the
// key agreement is unauthenticated. Anyone who records one handshake can try every code offline,
// and an on-path attacker can do so during the handshake. Closing that gap needs a password-
// authenticated key exchange in a new protocol version.
class CryptoSession {
 public:
  // Sealed control body: counter (8) ‖ ciphertext (n) ‖ tag (16).
  static constexpr std::size_t controlCounterByteCount = 8;
  static constexpr std::size_t tagByteCount = crypto::gcmTagByteCount;
  static constexpr std::size_t controlOverheadByteCount = controlCounterByteCount + tagByteCount;
  // Sealed media packet: header (28) ‖ ciphertext (n) ‖ tag (16).
  static constexpr std::size_t mediaOverheadByteCount = tagByteCount;

  // Bytes of the authentication challenge nonce the host sends.
  static constexpr std::size_t challengeNonceByteCount = 32;
  static constexpr int defaultAccessCodeDigits = 6;
  static constexpr int minAccessCodeDigits = 4;
  static constexpr int maxAccessCodeDigits = 12;

  // The labels that make the four keys distinct; each is followed by the session ID in decimal.
  // Both programs must use exactly these.
  static constexpr std::string_view hostToClientControlLabel = "kelvarin-v2-h2c-control-";
  static constexpr std::string_view clientToHostControlLabel = "kelvarin-v2-c2h-control-";
  static constexpr std::string_view hostToClientMediaLabel = "kelvarin-v2-h2c-media-";
  static constexpr std::string_view clientToHostMediaLabel = "kelvarin-v2-c2h-media-";

  // A fresh random key pair; no keys until `establish`.
  explicit CryptoSession(PeerRole role);
  // The key pair whose private scalar is the 32 raw bytes given, for known-answer tests of the
  // key schedule. Real sessions use the random constructor.
  CryptoSession(PeerRole role, ByteView rawPrivateKey);
  ~CryptoSession();

  CryptoSession(const CryptoSession&) = delete;
  CryptoSession& operator=(const CryptoSession&) = delete;

  PeerRole role() const { return role_; }
  // The 32-byte raw X25519 public key of this side.
  const Bytes& publicKeyData() const { return publicKey_; }
  bool isEstablished() const;
  std::uint32_t sessionID() const { return sessionID_.load(std::memory_order_acquire); }

  // Agrees a secret with the peer's raw public key and derives the four keys with HKDF-SHA256
  // (salt = the challenge nonce, info = label ‖ decimal session ID). Installs them together with
  // the session ID and resets the counters (send 1, receive 0). Refuses inputs that would derive
  // keys this session has already used, since reset counters under a reused key repeat GCM nonces.
  void establish(ByteView peerPublicKeyData, ByteView nonce, std::uint32_t sessionID);

  // MARK: Control frame bodies

  // Seals one control body: counter ‖ ciphertext ‖ tag.
  Bytes encryptControl(ByteView plaintext);
  // Opens one sealed control body; refuses counters not above the last one accepted.
  Bytes decryptControl(ByteView frame);

  // Allocation-free forms. `out` must not overlap the input and must hold at least
  // plaintext.size() + controlOverheadByteCount (seal) or frame.size() − controlOverheadByteCount
  // (open) bytes, else std::length_error. Return the number of bytes written.
  std::size_t encryptControl(ByteView plaintext, std::span<std::uint8_t> out);
  std::size_t decryptControl(ByteView frame, std::span<std::uint8_t> out);

  // MARK: Media packets

  // Seals one complete v2 media packet (28-byte header ‖ payload): fills a zero session ID, sets
  // the encrypted flag, authenticates the header and encrypts the payload.
  Bytes encryptMedia(ByteView packet);
  // Opens one sealed media packet and returns it with the encrypted flag cleared. A packet without
  // the flag comes back unchanged, even before `establish`.
  Bytes decryptMedia(ByteView packet);

  // Allocation-free forms. `out` must not overlap the input and must hold at least
  // packet.size() + mediaOverheadByteCount (seal) or packet.size() (open) bytes, else
  // std::length_error. Return the number of bytes written.
  std::size_t encryptMedia(ByteView packet, std::span<std::uint8_t> out);
  std::size_t decryptMedia(ByteView packet, std::span<std::uint8_t> out);

  // MARK: Handshake helpers

  // `byteCount` bytes from the secure random generator.
  static Bytes randomNonce(std::size_t byteCount);
  // `digits` (clamped to 4…12) uniformly random decimal digits; leading zeros are kept.
  static std::string generateAccessCode(int digits = defaultAccessCodeDigits);
  // A uniformly random session ID in 1…4,294,967,295.
  static std::uint32_t generateSessionID();
  // HMAC-SHA256 keyed by the access code's UTF-8 bytes over nonce ‖ clientPublicKey ‖ hostPublicKey.
  static Bytes computeAccessCodeProof(std::string_view accessCode, ByteView nonce, ByteView clientPublicKey,
                                      ByteView hostPublicKey);
  // Whether `proof` is the proof for these inputs, compared in constant time. Never throws.
  static bool verifyAccessCodeProof(ByteView proof, std::string_view accessCode, ByteView nonce,
                                    ByteView clientPublicKey, ByteView hostPublicKey) noexcept;
  // The SHA-256 digest as 64 lower-case hex digits.
  static std::string sha256Hex(ByteView data);
  static std::string sha256Hex(std::string_view text);
  // Compares two texts' bytes without stopping at the first difference.
  static bool constantTimeEqual(std::string_view a, std::string_view b) noexcept;

 private:
  enum Slot : std::size_t { sendControl, recvControl, sendMedia, recvMedia, slotCount };

  // One installed key with the prepared cipher contexts not in use right now. Contexts are taken
  // out under the lock, used outside it, and put back afterwards, so every thread that seals or
  // opens at the same time has its own and no operation pays for a key schedule.
  struct KeySlot {
    KeySlot() = default;
    KeySlot(KeySlot&&) noexcept = default;
    KeySlot& operator=(KeySlot&&) noexcept = default;
    ~KeySlot();  // wipes the key
    crypto::SymmetricKey key{};
    std::vector<std::unique_ptr<crypto::AesGcmContext>> idle;
  };
  class ContextLease;

  static crypto::AesGcmContext::Mode modeOf(Slot slot);

  // Under the lock: a context for `slot`, or none when the pool is empty (the lease then makes one
  // from the key outside the lock).
  ContextLease lease(Slot slot);
  void giveBack(Slot slot, std::uint64_t generation, std::unique_ptr<crypto::AesGcmContext> context);

  std::uint8_t controlDirection(bool sending) const;
  std::uint8_t mediaDirection(bool sending) const;

  const PeerRole role_;
  const crypto::X25519KeyPair keyPair_;
  const Bytes publicKey_;

  mutable std::mutex lock_;
  bool established_ = false;                        // all four slots hold keys
  std::uint64_t generation_ = 0;                    // bumped by every establish; stale contexts are dropped
  std::array<KeySlot, slotCount> slots_;
  std::uint64_t sendControlCounter_ = 1;
  std::uint64_t recvControlCounter_ = 0;
  std::vector<std::array<std::uint8_t, crypto::sha256ByteCount>> usedKeyFingerprints_;
  std::atomic<std::uint32_t> sessionID_{0};
};

}  // namespace kelvarin
