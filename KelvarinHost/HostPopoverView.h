#pragma once

#include <memory>

#include "KelvarinCore/UIView.h"
#include "KelvarinHost/HostPopoverModel.h"
#include "KelvarinHost/HostUIState.h"
#include "KelvarinHost/PermissionGuide.h"

namespace kelvarin {

// The control window's content: status, codes, connected controllers, transfers, switches, missing
// permissions and the footer, drawn from the state. Keeps what belongs to the window alone between frames:
// whether the access code is shown in clear and whether the extra switches are open. Main thread.
class HostPopoverView {
 public:
  static constexpr float width = 380;
  static constexpr float height = 600;

  // `guide` serves the permission rows' "开启" and `copyTags` the copy buttons; either may be absent,
  // and its controls then do nothing.
  HostPopoverView(std::shared_ptr<HostUIState> state, std::shared_ptr<PermissionGuide> guide,
                  std::shared_ptr<HostPopoverCopyTags> copyTags);

  // The whole window: the column in a 380 × 600 scroll area on the panel colour.
  ui::View body();
  // The column alone, 380 wide at its natural height on the panel colour (the preview images).
  ui::View column();

  bool revealsCode() const { return revealCode_; }
  bool showsMore() const { return showMore_; }

 private:
  ui::View content();
  ui::View header(const HostUIFields& fields);
  ui::View codeCard(const HostUIFields& fields);
  ui::View viewersSection(const HostUIFields& fields);
  ui::View transfersSection(const HostUIFields& fields);
  ui::View togglesCard(const HostUIFields& fields);
  ui::View permissionsCard(const HostUIFields& fields);
  ui::View footer();
  ui::View copyButton(const std::string& id, const std::string& text, const std::string& tag);

  const std::shared_ptr<HostUIState> state_;
  const std::shared_ptr<PermissionGuide> guide_;
  const std::shared_ptr<HostPopoverCopyTags> copyTags_;
  bool revealCode_ = false;
  bool showMore_ = false;
};

}  // namespace kelvarin
