#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "KelvarinProtocol/Bytes.h"

// Thin, exception-based wrappers over the OpenSSL 3 primitives the session keys are built from.
// They report failures as `crypto::PrimitiveError`, whose text is OpenSSL's own reason, so callers
// can prefix it with what they were doing.
struct evp_pkey_st;
struct evp_cipher_ctx_st;
struct evp_md_ctx_st;

namespace kelvarin::crypto {

constexpr std::size_t x25519KeyByteCount = 32;
constexpr std::size_t aes256KeyByteCount = 32;
constexpr std::size_t gcmNonceByteCount = 12;
constexpr std::size_t gcmTagByteCount = 16;
constexpr std::size_t sha256ByteCount = 32;

using SymmetricKey = std::array<std::uint8_t, aes256KeyByteCount>;
using GcmNonce = std::array<std::uint8_t, gcmNonceByteCount>;

class PrimitiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reason text of the oldest error OpenSSL queued on this thread, or `fallback` when there is
// none. Empties the thread's error queue either way, so a stale error never leaks into a later report.
std::string takeOpenSslError(std::string_view fallback);

// Fills `out` from OpenSSL's CSPRNG; throws when the generator cannot deliver.
void randomBytes(std::span<std::uint8_t> out);

// An X25519 key pair (RFC 7748).
class X25519KeyPair {
 public:
  // A fresh random key pair.
  static X25519KeyPair generate();
  // The pair whose private scalar is the 32 raw bytes given (for known-answer tests).
  static X25519KeyPair fromRawPrivateKey(ByteView rawPrivateKey);

  X25519KeyPair(X25519KeyPair&&) noexcept = default;
  X25519KeyPair& operator=(X25519KeyPair&&) noexcept = default;
  ~X25519KeyPair();

  Bytes publicKey() const;
  // The 32-byte shared secret with the peer's raw public key. OpenSSL refuses peer keys that give
  // an all-zero secret (small-order points); that surfaces as a PrimitiveError from the derivation.
  std::array<std::uint8_t, x25519KeyByteCount> agree(ByteView peerRawPublicKey) const;

 private:
  struct Free { void operator()(evp_pkey_st* key) const; };
  explicit X25519KeyPair(evp_pkey_st* key) : key_(key) {}
  std::unique_ptr<evp_pkey_st, Free> key_;
};

// HKDF-SHA256 (RFC 5869, extract then expand) into `out`; an empty salt means HashLen zero bytes.
void hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::span<std::uint8_t> out);

std::array<std::uint8_t, sha256ByteCount> sha256(ByteView data);
std::array<std::uint8_t, sha256ByteCount> hmacSha256(ByteView key, ByteView message);

// The bytes as lower-case hexadecimal, two digits per byte, no separators.
std::string lowercaseHex(ByteView bytes);

// SHA-256 fed piece by piece, for data that arrives or is read in parts. Movable, not copyable.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept = default;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept = default;
  ~Sha256Hasher();

  void update(ByteView data);
  // The digest of everything fed so far; the hasher may be fed further afterwards.
  std::array<std::uint8_t, sha256ByteCount> digest() const;
  std::string hexDigest() const { return lowercaseHex(digest()); }

 private:
  struct Free { void operator()(evp_md_ctx_st* context) const; };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// One AES-256-GCM key prepared for one direction: the key schedule is computed once, and each
// operation only sets a new 12-byte nonce. Not thread-safe; use one per thread at a time.
class AesGcmContext {
 public:
  enum class Mode { seal, open };

  AesGcmContext(const SymmetricKey& key, Mode mode);
  AesGcmContext(AesGcmContext&&) noexcept = default;
  AesGcmContext& operator=(AesGcmContext&&) noexcept = default;
  ~AesGcmContext();

  // Encrypts `plaintext` into `ciphertext` (same size) and writes the 16-byte tag.
  void seal(const GcmNonce& nonce, ByteView aad, ByteView plaintext, std::uint8_t* ciphertext,
            std::uint8_t* tag);
  // Decrypts `ciphertext` into `plaintext` (same size) and verifies `tag`; throws when the tag does
  // not match, in which case `plaintext` holds unauthenticated bytes the caller must discard.
  void open(const GcmNonce& nonce, ByteView aad, ByteView ciphertext, ByteView tag, std::uint8_t* plaintext);

 private:
  int process(const GcmNonce& nonce, ByteView aad, ByteView in, std::uint8_t* out);

  struct Free { void operator()(evp_cipher_ctx_st* context) const; };
  std::unique_ptr<evp_cipher_ctx_st, Free> context_;
};

}  // namespace kelvarin::crypto
