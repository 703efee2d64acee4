#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "KelvarinCore/LogRateLimiter.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/PrivacyCurtain.h"

namespace kelvarin {

// The black curtain over the host's physical screens while a controller works: the person at the machine
// sees black, the stream still shows the desktop, and Control+Alt+Escape at the machine lifts it at once.
// Raising and lowering run in order on the main queue; `onStateChanged` is called there, with true after
// each raise that covered a screen and false after a lowering from up, or when a raise covered nothing.
// A change a viewer asks for (`request`) that still waits when another viewer asks for one is replaced by
// the newer one, so viewers switching it again and again leave at most one change waiting; the lines a
// change writes name who asked for it (`onLogLine`).
//
// Another program may hold Control+Alt+Escape already. The curtain then still goes up, but its label says
// how else it is lifted, a warning is logged and `onNotice` gets a text for the controllers, once per raise.
class PrivacyScreenController : public std::enable_shared_from_this<PrivacyScreenController> {
 public:
  static constexpr const char* label = "Kelvarin 隐私防窥模式已开启 · 按 Ctrl+Alt+Esc 立即恢复本机显示";
  static constexpr const char* labelWithoutEscape =
      "Kelvarin 隐私防窥模式已开启 · Ctrl+Alt+Esc 被其他程序占用，请由控制端关闭或结束 kelvarin-host";
  static constexpr const char* escapeUnavailableNotice =
      "被控端的 Ctrl+Alt+Esc 被其他程序占用，本机用户无法自行关闭防窥黑屏，请在控制端关闭";

  // `curtain` outlives the controller.
  static std::shared_ptr<PrivacyScreenController> create(platform::PrivacyCurtain& curtain, SerialQueue& mainQueue);

  // All return at once; the work runs on the main queue. The host's own changes (and the person's at the
  // machine) each run.
  void enable();
  void disable();
  void setEnabled(bool enabled);
  // A change the viewer `requester` asked for: it takes the place of another viewer's change that still
  // waits, unless one of the host's own was asked for after that.
  void request(bool enabled, const std::string& requester);

  bool isEnabled() const { return isEnabled_.load(); }
  // The curtain windows' IDs; any thread.
  std::set<std::uint32_t> curtainWindowIDs() const;
  // The text the curtain shows; empty while it is down. Any thread.
  std::string currentLabel() const;

  std::function<void(bool)> onStateChanged;
  // Called on the main queue, after `onStateChanged(true)`, when the local key is not the curtain's.
  std::function<void(const std::string&)> onNotice;
  // Where the lines of a change go, with who asked for it (empty: the host itself, or the person at the
  // machine); written at once when unset. Called on the main queue.
  std::function<void(LogRateLimiter::Writer write, const std::string& requester, std::string line)> onLogLine;

 private:
  struct Change {
    bool enabled = false;
    std::string requester;
  };

  PrivacyScreenController(platform::PrivacyCurtain& curtain, SerialQueue& mainQueue);
  // `mayMerge`: a viewer's change, which may take the place of another viewer's that still waits.
  void change(bool enabled, std::string requester, bool mayMerge);
  void raise(const std::string& requester);
  void lower(const std::string& requester);
  void tearDown();
  void logLine(LogRateLimiter::Writer write, const std::string& requester, std::string line);

  platform::PrivacyCurtain& curtain_;
  SerialQueue& mainQueue_;
  mutable std::mutex lock_;
  std::set<std::uint32_t> windowIDs_;  // under lock_
  std::string label_;                  // under lock_
  // The viewers' change that waits and may still be replaced; under lock_.
  std::shared_ptr<Change> open_;
  std::atomic<bool> isEnabled_{false};
  bool escapeMonitor_ = false;  // main queue only
};

}  // namespace kelvarin
