#pragma once

#include <string>
#include <vector>

namespace kelvarin::testing {

// Tests that bind the relay's fixed UDP port or need a LAN address run in a network namespace of their
// own (CTest starts them as `unshare -n <binary>`), so nothing they do reaches the machine's network.
namespace NetworkNamespace {

// Whether this process has a network namespace other than the one of process 1.
bool isPrivate();
// Checks that the namespace is private (throws std::runtime_error otherwise, so a test run outside one
// fails instead of touching the machine's interfaces) and brings loopback up.
void prepare();
// Runs `ip` (iproute2) with the arguments; throws std::runtime_error with its output when it fails.
void ip(const std::vector<std::string>& arguments);

}  // namespace NetworkNamespace

// A veth pair inside the private namespace, both ends up; deleted with the object.
class VethPair {
 public:
  VethPair(std::string first, std::string second);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  // "192.0.2.1/24" on one end.
  void addAddress(const std::string& interface, const std::string& cidr);

 private:
  std::string first_;
  std::string second_;
};

}  // namespace kelvarin::testing
