#pragma once

#include <cstddef>
#include <functional>

#include "KelvarinCore/UIView.h"
#include "KelvarinHost/ApprovalPrompt.h"

namespace kelvarin {

// One approval prompt's content: the mark, the title, the lines about the controller and the buttons in
// their order, the first the primary one and the default (Return presses it). Each press reports the
// button's index; the window decides what dismissing means. Main thread.
class ApprovalPromptView {
 public:
  static constexpr float width = 440;

  ApprovalPromptView(ApprovalPromptContent content, std::function<void(std::size_t)> press);

  ui::View body();

 private:
  const ApprovalPromptContent content_;
  const std::function<void(std::size_t)> press_;
};

}  // namespace kelvarin
