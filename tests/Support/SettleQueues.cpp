// Linked into every test program: before the program ends, the work its queues were still running (an
// object torn down on one of them after its test had already seen it go) finishes, and the threads of
// queues that work let go of are joined. Otherwise such a thread can still be alive at exit, and what it
// holds, down to a library's per-thread state, is reported as leaked by a sanitizer build.
#include <gtest/gtest.h>

#include <chrono>

#include "KelvarinPlatform/DispatchQueue.h"

namespace {

class SettleQueues final : public ::testing::Environment {
 public:
  void TearDown() override { kelvarin::DispatchQueue::settleAll(std::chrono::seconds(10)); }
};

[[maybe_unused]] ::testing::Environment* const settleQueues = ::testing::AddGlobalTestEnvironment(new SettleQueues);

}  // namespace
