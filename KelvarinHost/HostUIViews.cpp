/*
 * Builds the factory whose functions turn host state into drawable window content. Each function
 * makes a view object and shares it into the closure it returns, so what the view remembers lasts
 * from frame to frame and ends when the window drops the closure. The environment is copied into
 * the functions that need it.
 */
#include "KelvarinHost/HostUIViews.h"

#include "KelvarinHost/ApprovalPromptView.h"
#include "KelvarinHost/HostPopoverView.h"
#include "KelvarinHost/SetupWizardView.h"

namespace kelvarin {

HostUIViewFactory makeHostUIViews(HostUIViewEnvironment environment) {
  HostUIViewFactory factory;
  factory.controlWindow = [environment](std::shared_ptr<HostUIState> state) -> HostUIContent {
    // Has to come before the std::move(state) below, which leaves this pointer null.
    state->refreshPermissions();
    std::shared_ptr<HostPopoverCopyTags> tags;
    // Pasteboard and scheduler are dereferenced here, so all three parts must be present;
    // otherwise the view gets a null tags pointer. The scheduler is a raw pointer and must outlive
    // the content.
    if (environment.pasteboard && environment.scheduler && environment.mainQueue) {
      tags = std::make_shared<HostPopoverCopyTags>(*environment.pasteboard, *environment.scheduler, environment.mainQueue);
    }
    auto view = std::make_shared<HostPopoverView>(std::move(state), environment.guide, std::move(tags));
    // The pasteboard is held with the content so it outlives the copy tags.
    return [view, pasteboard = environment.pasteboard] { return view->body(); };
  };
  factory.approvalPrompt = [](const ApprovalPromptContent& content, std::function<void(std::size_t)> press) -> HostUIContent {
    auto view = std::make_shared<ApprovalPromptView>(content, std::move(press));
    return [view] { return view->body(); };
  };
  factory.setupWizard = [environment](std::shared_ptr<PermissionsWizardState> state) -> HostUIContent {
    auto view = std::make_shared<SetupWizardView>(
        std::move(state), SetupWizardView::Environment{.guide = environment.guide,
                                                       .launchAgent = environment.launchAgent,
                                                       .scheduler = environment.scheduler,
                                                       .mainQueue = environment.mainQueue,
                                                       .onDone = environment.closeWizard});
    return [view] { return view->body(); };
  };
  return factory;
}

}  // namespace kelvarin
