#pragma once

#include <string>

namespace kelvarin::testing {

// A throw-away certificate authority for one test run, made with OpenSSL and kept in a fresh temporary
// folder that goes with the object: nothing in the tree, nothing that expires between runs.
//   CA         "Kelvarin Test CA"
//   leaf       for DNS "localhost" and the addresses 127.0.0.1 and ::1
//   wrong leaf for DNS "wrong.invalid" only, signed by the same CA
// Clients trust the CA through SSL_CERT_FILE, which OpenSSL's default verify paths read, so the real
// verification path (trust, name or address, SNI) is the one under test.
class TestPKI {
 public:
  // Throws std::runtime_error when OpenSSL or the file system refuses.
  TestPKI();
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  const std::string& folder() const { return folder_; }
  std::string caFile() const { return folder_ + "/ca.pem"; }
  std::string certificateFile() const { return folder_ + "/leaf.pem"; }
  std::string keyFile() const { return folder_ + "/leaf.key"; }
  std::string wrongNameCertificateFile() const { return folder_ + "/wrong.pem"; }
  std::string wrongNameKeyFile() const { return folder_ + "/wrong.key"; }

  // Points SSL_CERT_FILE of this process at the CA: call before the first TLS context is made.
  void trustInThisProcess() const;
  // "SSL_CERT_FILE=<ca>" for a child process's environment.
  std::string environmentEntry() const;

 private:
  std::string folder_;
};

}  // namespace kelvarin::testing
