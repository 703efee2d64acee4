#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvarin::platform {

// Black windows over every physical screen that the person at the machine sees and every capture leaves
// out, and the local key that lifts them.
class PrivacyCurtain {
 public:
  struct Raised {
    std::vector<std::uint32_t> windowIDs;  // the windows on screen, one per monitor
    std::string failure;                   // why none is, when none is
  };

  virtual ~PrivacyCurtain() = default;
  // Covers each monitor with one black window showing `label`, above every other window and letting pointer
  // input through to the windows beneath. No window at all when nothing can be covered (no monitor, or a
  // capture could not leave the windows out); nothing is left up then. Blocks until the windows are shown.
  virtual Raised raise(const std::string& label) = 0;
  // Takes the windows of the last raise down.
  virtual void lower() = 0;
  // Takes Control+Alt+Escape (other modifiers may be held too) for this process: `onEscape` runs on the
  // curtain's own thread at each press. False when another program holds the key.
  virtual bool watchEscape(std::function<void()> onEscape) = 0;
  virtual void stopWatchingEscape() = 0;
};

}  // namespace kelvarin::platform
