#include <gtest/gtest.h>

#include "NetworkNamespace.h"

namespace {

// Loopback up in the test's own network namespace, where port 3240 and every other port are its own.
class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { kelvarin::testing::NetworkNamespace::prepare(); }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

}  // namespace
