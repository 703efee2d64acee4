/*
 * Wraps OpenSSL's EVP, HMAC and RAND calls for random bytes, X25519 key agreement, HKDF, SHA-256,
 * HMAC-SHA256 and AES-256-GCM, and turns their failures into PrimitiveError. OpenSSL objects sit
 * in owning pointers, so a throw part way through an operation still frees them. The free
 * functions keep nothing between calls, while Sha256Hasher and AesGcmContext hold an OpenSSL
 * context that later calls go on using. An AES context gets its key and direction once, and each
 * message then runs through process(), which sets the nonce, the additional data and the payload
 * in that order before seal() or open() deals with the tag.
 */
#include "KelvarinCore/CryptoPrimitives.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>

namespace kelvarin::crypto {
namespace {

// The fallback text is used only when OpenSSL has queued no error, for example when a call
// succeeded but returned an unexpected length.
[[noreturn]] void fail(std::string_view fallback) { throw PrimitiveError(takeOpenSslError(fallback)); }

// OpenSSL takes lengths as int; every buffer here is far below that, but never truncate silently.
int checkedLength(std::size_t size) {
  // INT_MAX itself passes; one byte more, 2147483648 with a 32-bit int, would turn negative in the
  // cast below.
  if (size > static_cast<std::size_t>(INT_MAX)) throw PrimitiveError("buffer too large");
  return static_cast<int>(size);
}

// A non-null pointer for OpenSSL calls that reject null even for empty buffers.
const unsigned char* dataOrEmpty(ByteView bytes) {
  // Static, so the pointer stays valid after the return. It is passed with length zero, so the
  // byte itself is not read.
  static constexpr unsigned char empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

}  // namespace

std::string takeOpenSslError(std::string_view fallback) {
  // Takes the oldest queued error, normally the closest to the cause, and drops the rest. OpenSSL
  // keeps this queue per thread, so an entry left behind would be reported as the reason for a
  // later, unrelated failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  // Codes without a reason string get OpenSSL's generic text, cut to fit the buffer and always
  // terminated.
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

void randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), checkedLength(out.size())) != 1) fail("secure random generator unavailable");
}

// MARK: X25519

void X25519KeyPair::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

X25519KeyPair::~X25519KeyPair() = default;

X25519KeyPair X25519KeyPair::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (key == nullptr) fail("X25519 key generation failed");
  return X25519KeyPair(key);
}

X25519KeyPair X25519KeyPair::fromRawPrivateKey(ByteView rawPrivateKey) {
  // Checked before OpenSSL sees the key, so a 31-byte input is reported with its actual size.
  if (rawPrivateKey.size() != x25519KeyByteCount) {
    throw PrimitiveError("X25519 private key must be 32 bytes, got " + std::to_string(rawPrivateKey.size()));
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, rawPrivateKey.data(), rawPrivateKey.size());
  if (key == nullptr) fail("invalid X25519 private key");
  return X25519KeyPair(key);
}

Bytes X25519KeyPair::publicKey() const {
  Bytes out(x25519KeyByteCount);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // second check.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &length) != 1 || length != x25519KeyByteCount) {
    fail("cannot read X25519 public key");
  }
  return out;
}

std::array<std::uint8_t, x25519KeyByteCount> X25519KeyPair::agree(ByteView peerRawPublicKey) const {
  // Callers check the length first to report it as a malformed key rather than a failed agreement.
  std::unique_ptr<EVP_PKEY, Free> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerRawPublicKey.data(), peerRawPublicKey.size()));
  if (!peer) fail("invalid X25519 public key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                       &EVP_PKEY_CTX_free);
  std::array<std::uint8_t, x25519KeyByteCount> secret{};
  std::size_t length = secret.size();
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size()) {
    // The buffer may hold part of a secret by now. OPENSSL_cleanse is used because the compiler
    // may drop an ordinary memset on an array that is about to die.
    OPENSSL_cleanse(secret.data(), secret.size());
    fail("X25519 derivation failed");
  }
  return secret;
}

// MARK: Hashes and key derivation

void hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  if (!kdf) fail("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!context) fail("HKDF context allocation failed");

  // A writable array because the parameter constructor takes a non-const char pointer; the length
  // 0 passed with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. Skipped entries leave no gap, since p
  // advances only when one is written. The entries point at the callers' buffers instead of
  // copying them, so those must stay alive until the derive call.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(inputKey.data()),
                                           inputKey.size());
  // HKDF treats an absent salt as HashLen zero bytes, which is what an empty salt means.
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                             salt.size());
  }
  if (!info.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                             info.size());
  }
  *p = OSSL_PARAM_construct_end();
  // The size of out decides how much is derived. HKDF allows at most 255 hash blocks, so with
  // SHA-256 a request above 255 * 32 = 8160 bytes fails here.
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) fail("HKDF derivation failed");
}

std::array<std::uint8_t, sha256ByteCount> sha256(ByteView data) {
  std::array<std::uint8_t, sha256ByteCount> digest{};
  unsigned int length = 0;
  if (EVP_Digest(dataOrEmpty(data), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    fail("SHA-256 failed");
  }
  return digest;
}

std::string lowercaseHex(ByteView bytes) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High nibble first: 0xA7 gives index 10, 'a', then index 7, '7'.
    hex.push_back(hexDigits[byte >> 4]);
    hex.push_back(hexDigits[byte & 0x0F]);
  }
  return hex;
}

void Sha256Hasher::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) fail("SHA-256 setup failed");
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(ByteView data) {
  // Adding nothing leaves the hash unchanged, so a view with a null pointer never reaches OpenSSL.
  if (data.empty()) return;
  if (EVP_DigestUpdate(context_.get(), data.data(), data.size()) != 1) fail("SHA-256 update failed");
}

std::array<std::uint8_t, sha256ByteCount> Sha256Hasher::digest() const {
  // Finish a copy, so the running state can go on taking data.
  std::unique_ptr<evp_md_ctx_st, Free> copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_.get()) != 1) fail("SHA-256 copy failed");
  std::array<std::uint8_t, sha256ByteCount> result{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(copy.get(), result.data(), &length) != 1 || length != result.size()) {
    fail("SHA-256 failed");
  }
  return result;
}

std::array<std::uint8_t, sha256ByteCount> hmacSha256(ByteView key, ByteView message) {
  std::array<std::uint8_t, sha256ByteCount> mac{};
  unsigned int length = 0;
  // Only the key length needs checkedLength: HMAC takes it as int but the message length as
  // size_t.
  if (HMAC(EVP_sha256(), dataOrEmpty(key), checkedLength(key.size()), dataOrEmpty(message), message.size(),
           mac.data(), &length) == nullptr ||
      length != mac.size()) {
    fail("HMAC-SHA256 failed");
  }
  return mac;
}

// MARK: AES-256-GCM

void AesGcmContext::Free::operator()(evp_cipher_ctx_st* context) const { EVP_CIPHER_CTX_free(context); }

AesGcmContext::~AesGcmContext() = default;

AesGcmContext::AesGcmContext(const SymmetricKey& key, Mode mode) : context_(EVP_CIPHER_CTX_new()) {
  if (!context_) fail("cipher context allocation failed");
  // The key schedule is computed here, once; operations only supply a nonce. 12 bytes is GCM's
  // default nonce length, so no length control is needed.
  const int ok = mode == Mode::seal
                     ? EVP_EncryptInit_ex(context_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                     : EVP_DecryptInit_ex(context_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  if (ok != 1) fail("AES-256-GCM key setup failed");
}

// Sets the nonce, feeds the additional data and runs the cipher over `in`; the context's
// direction (seal or open) was fixed when the key was set. Returns the bytes written to `out`.
int AesGcmContext::process(const GcmNonce& nonce, ByteView aad, ByteView in, std::uint8_t* out) {
  EVP_CIPHER_CTX* context = context_.get();
  // -1 tells OpenSSL to leave the direction as it is. The null cipher and key in the call likewise
  // keep the key schedule, so only the nonce changes and a new message begins.
  constexpr int keepDirection = -1;
  int length = 0;
  if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, nonce.data(), keepDirection) != 1) {
    fail("nonce setup failed");
  }
  // A null output pointer marks the input as additional data: authenticated but not encrypted. It
  // has to go in before any payload.
  if (!aad.empty() && EVP_CipherUpdate(context, nullptr, &length, aad.data(), checkedLength(aad.size())) != 1) {
    fail("additional data rejected");
  }
  if (in.empty()) return 0;
  // GCM works as a stream cipher, so out needs as many bytes as in holds.
  if (EVP_CipherUpdate(context, out, &length, in.data(), checkedLength(in.size())) != 1) fail("cipher failed");
  return length;
}

// The nonce must differ for every message sealed under the same key, as GCM loses both secrecy and
// authenticity when one repeats; nothing here checks that. The tag buffer needs gcmTagByteCount
// bytes, and the tag can be read only after the final call.
void AesGcmContext::seal(const GcmNonce& nonce, ByteView aad, ByteView plaintext, std::uint8_t* ciphertext,
                         std::uint8_t* tag) {
  const int written = process(nonce, aad, plaintext, ciphertext);
  int length = 0;
  if (EVP_EncryptFinal_ex(context_.get(), ciphertext + written, &length) != 1) fail("encryption failed");
  if (EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagByteCount), tag) != 1) {
    fail("cannot read authentication tag");
  }
}

void AesGcmContext::open(const GcmNonce& nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                         std::uint8_t* plaintext) {
  if (tag.size() != gcmTagByteCount) throw PrimitiveError("authentication tag must be 16 bytes");
  // Plaintext is written before the tag has been checked, so the caller must discard the buffer if
  // this method throws.
  const int written = process(nonce, aad, ciphertext, plaintext);
  // The expected tag must be in place before the final call, which does the comparison. The
  // const_cast only satisfies the control call's signature; the tag is read, not changed.
  if (EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcmTagByteCount),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    fail("cannot set authentication tag");
  }
  int length = 0;
  if (EVP_DecryptFinal_ex(context_.get(), plaintext + written, &length) != 1) fail("authentication tag mismatch");
}

}  // namespace kelvarin::crypto
