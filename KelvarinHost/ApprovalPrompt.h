#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinHost/HostServices.h"
#include "KelvarinProtocol/AccessMode.h"

namespace kelvarin {

class HostUIState;

// What the approval prompt says and offers for one controller.
struct ApprovalPromptContent {
  std::string title;
  std::string informativeText;
  // In order; the first is the default (Return).
  std::vector<std::string> buttons;
  bool viewOnlyFirst = false;

  // The text a controller announced, made safe to show: control characters (line breaks included) as
  // spaces, cut to 64 characters. A name may otherwise forge the lines the user trusts.
  static std::string displayText(const std::string& announced);
  static constexpr std::size_t maxDisplayCharacters = 64;

  static ApprovalPromptContent make(const std::string& peerName, const std::string& platform,
                                    const std::string& remote, AccessMode requestedAccess, std::size_t activeCount,
                                    bool defaultViewOnly);

  // The access granted for a press of button `index` (0-based); any other answer (a third button,
  // Escape, closing the window) refuses.
  std::optional<AccessMode> accessFor(std::optional<std::size_t> buttonIndex) const;
};

// Puts a prompt on the screen and reports which button was pressed, or nothing when it was dismissed
// (Escape, the window closed). Reports once per prompt, on the main thread.
class ApprovalPresenter {
 public:
  virtual ~ApprovalPresenter() = default;
  virtual void present(const ApprovalPromptContent& content,
                       std::function<void(std::optional<std::size_t> buttonIndex)> answer) = 0;
};

// The approval hook: one prompt at a time, in arrival order, each completion called exactly once.
// Returns at once; the completion comes when the person answers. Main thread.
class ApprovalPrompt final : public HostMenuBarControllerService,
                             public std::enable_shared_from_this<ApprovalPrompt> {
 public:
  ApprovalPrompt(std::shared_ptr<ApprovalPresenter> presenter, std::shared_ptr<const HostUIState> state);

  void promptApproval(const std::string& peerName, const std::string& platform, const std::string& remote,
                      AccessMode requestedAccess, std::size_t activeCount,
                      std::function<void(std::optional<AccessMode>)> completion) override;

  // Prompts waiting behind the one on screen (0 when none is shown or waiting).
  std::size_t waitingCount() const { return waiting_.size(); }
  bool isShowing() const { return showing_; }

 private:
  struct Request {
    ApprovalPromptContent content;
    std::function<void(std::optional<AccessMode>)> completion;
  };
  void showNext();

  const std::shared_ptr<ApprovalPresenter> presenter_;
  const std::shared_ptr<const HostUIState> state_;
  std::deque<Request> waiting_;
  bool showing_ = false;
};

}  // namespace kelvarin
