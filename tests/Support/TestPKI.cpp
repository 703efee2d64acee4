/*
 * Makes a small certificate family in memory with OpenSSL and writes it as PEM files into a new
 * temporary folder. The constructor runs the whole path: the CA comes first, since both server
 * certificates take their issuer name and signature from it, and the files are written once the
 * three certificates exist. The CA's private key is not written out, so nothing more can be signed
 * once the constructor returns.
 */
#include "TestPKI.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace kelvarin::testing {
namespace {

constexpr long validBeforeSeconds = 3600;
constexpr long validForSeconds = 7 * 24 * 3600;

struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Certificate = std::unique_ptr<X509, Free>;

// The caller does the comparison, because success differs from call to call: 1, a non-null pointer
// or, for signing, a positive size.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

Key makeKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context lets "hash" and "keyid" be worked out from the two certificates, so the subject's
// public key and the issuer's key identifier have to be in place first. OpenSSL adds a copy, and
// the local extension is freed here.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  check(extension != nullptr, "certificate extension");
  check(X509_add_ext(certificate, extension.get(), -1) == 1, "adding an extension");
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (itself when `issuer` is null).
Certificate makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                            const char* subjectAltName) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "certificate allocation");
  X509* cert = certificate.get();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert, 2) == 1, "certificate version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
  // With the top bit clear the number fits 16 bytes in its signed encoding: a first byte of 0x9A
  // becomes 0x1A.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr, "serial number");
  BN_free(number);
  check(X509_gmtime_adj(X509_getm_notBefore(cert), -validBeforeSeconds) != nullptr, "validity");
  check(X509_gmtime_adj(X509_getm_notAfter(cert), validForSeconds) != nullptr, "validity");
  check(X509_set_pubkey(cert, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0) == 1,
        "subject name");
  // With no issuer the certificate signs itself, so its subject name has to be set before this
  // point.
  X509* signer = issuer != nullptr ? issuer : cert;
  check(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "issuer name");
  if (issuer == nullptr) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, signer, NID_subject_alt_name, subjectAltName);
    addExtension(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signing");
  return certificate;
}

void writeCertificate(const std::string& path, X509* certificate) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "writing a certificate");
  const bool ok = PEM_write_X509(file, certificate) == 1;
  std::fclose(file);
  check(ok, "writing a certificate");
}

// No cipher or passphrase is given, so the key is stored unencrypted and a server can load it
// without a prompt.
void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "writing a key");
  const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  check(ok, "writing a key");
}

}  // namespace

TestPKI::TestPKI() {
  // mkdtemp replaces the X's in place, so it needs a writable string; folder_ must be set before
  // the file names below are built from it.
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvarin-pki-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "making the folder");
  folder_ = pattern;

  const Key caKey = makeKey();
  const Certificate ca = makeCertificate(caKey.get(), "Kelvarin Test CA", nullptr, caKey.get(), nullptr);
  const Key leafKey = makeKey();
  const Certificate leaf =
      makeCertificate(leafKey.get(), "localhost", ca.get(), caKey.get(), "DNS:localhost,IP:127.0.0.1,IP:::1");
  const Key wrongKey = makeKey();
  // The chain is as good as the leaf's, so a client that expects localhost should refuse this one
  // for its name alone.
  const Certificate wrong = makeCertificate(wrongKey.get(), "wrong.invalid", ca.get(), caKey.get(), "DNS:wrong.invalid");

  writeCertificate(caFile(), ca.get());
  writeCertificate(certificateFile(), leaf.get());
  writeKey(keyFile(), leafKey.get());
  writeCertificate(wrongNameCertificateFile(), wrong.get());
  writeKey(wrongNameKeyFile(), wrongKey.get());
}

TestPKI::~TestPKI() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void TestPKI::trustInThisProcess() const { ::setenv("SSL_CERT_FILE", caFile().c_str(), 1); }

std::string TestPKI::environmentEntry() const { return "SSL_CERT_FILE=" + caFile(); }

}  // namespace kelvarin::testing
