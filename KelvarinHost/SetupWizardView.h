#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "KelvarinCore/UIView.h"
#include "KelvarinHost/PermissionGuide.h"
#include "KelvarinHost/SetupWizardState.h"
#include "KelvarinPlatform/TaskScheduler.h"

namespace kelvarin {

class LaunchAgentManagerService;

// The setup wizard's content, 760 × 520: the brand panel on the left, the three numbered rows, the status
// line and "完成" on the right. While it lives it keeps the state polling, so a permission granted
// elsewhere shows without any action here. Main thread.
class SetupWizardView {
 public:
  static constexpr float width = 760;
  static constexpr float height = 520;
  static constexpr float leftPanelWidth = 280;
  // The fixed colours of the light panel.
  static constexpr BrandColor grey{0.37f, 0.37f, 0.37f, 1};
  static constexpr BrandColor white{1, 1, 1, 1};
  static constexpr BrandColor lightBorder{0.85f, 0.85f, 0.82f, 1};

  struct Environment {
    std::shared_ptr<PermissionGuide> guide;            // "开启"; absent: nothing happens
    std::shared_ptr<LaunchAgentManagerService> launchAgent;  // the start-at-login switch
    TaskScheduler* scheduler = nullptr;                // with `mainQueue`: the 1.5 s poll while shown
    std::shared_ptr<SerialQueue> mainQueue;
    std::function<void()> onDone;                      // "完成" and Return: closes the window
  };

  SetupWizardView(std::shared_ptr<PermissionsWizardState> state, Environment environment);
  ~SetupWizardView();
  SetupWizardView(const SetupWizardView&) = delete;
  SetupWizardView& operator=(const SetupWizardView&) = delete;

  ui::View body();

 private:
  ui::View leftPanel();
  ui::View rightPanel();
  ui::View row(const SetupWizardRow& row);

  const std::shared_ptr<PermissionsWizardState> state_;
  const Environment environment_;
};

// Four open corner brackets along the edges of `rect`, arms `arm` long, each its own path of three points
// (x, y), nothing joining the corners.
using ViewfinderPath = std::vector<std::pair<float, float>>;
std::vector<ViewfinderPath> viewfinderPaths(const ui::Rect& rect, float arm);

}  // namespace kelvarin
