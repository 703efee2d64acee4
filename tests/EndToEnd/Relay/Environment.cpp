/*
 * Registers the relay tests' shared environment during static initialization.
 */
#include "Relay/RelayTestSupport.h"

namespace {
// GoogleTest owns the object and deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new kelvarin::test::RelayTestEnvironment);
}
