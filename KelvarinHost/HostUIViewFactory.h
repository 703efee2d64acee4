#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "KelvarinCore/UIView.h"

namespace kelvarin {

class HostUIState;
class PermissionsWizardState;
struct ApprovalPromptContent;

// A window's content: asked for a fresh view tree for every frame the window draws. The object behind it
// keeps what belongs to the window alone (a revealed code, an expanded section, copy tags) between frames.
using HostUIContent = std::function<ui::View()>;

// Where the host's windows get their content from, so the windows (tray, control window, prompt, wizard)
// and the views drawn in them stay apart, and tests can put simple content in a real window.
struct HostUIViewFactory {
  // The control window under the tray icon, drawn from the state and its callbacks. Called each time the
  // window opens.
  std::function<HostUIContent(std::shared_ptr<HostUIState> state)> controlWindow;
  // One approval prompt; `press` reports the index of the button pressed.
  std::function<HostUIContent(const ApprovalPromptContent& content, std::function<void(std::size_t)> press)>
      approvalPrompt;
  // The setup wizard window.
  std::function<HostUIContent(std::shared_ptr<PermissionsWizardState> state)> setupWizard;
};

}  // namespace kelvarin
