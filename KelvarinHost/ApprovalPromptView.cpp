/*
 * Lays out one approval prompt as a column of mark, title, details and a button row on a
 * fixed-width panel. Presses leave through a single callback carrying the button's index, and the
 * Return action shares the first button's handler, so both report 0.
 */
#include "KelvarinHost/ApprovalPromptView.h"

#include "KelvarinCore/BrandControls.h"
#include "KelvarinHost/HostUIViewsSupport.h"

namespace kelvarin {

using namespace ui;

namespace {

constexpr float kPadding = 20;
constexpr float kSpacing = 12;
constexpr float kButtonGap = 8;
constexpr float kButtonHeight = 28;

}  // namespace

ApprovalPromptView::ApprovalPromptView(ApprovalPromptContent content, std::function<void(std::size_t)> press)
    : content_(std::move(content)), press_(std::move(press)) {}

View ApprovalPromptView::body() {
  // Each handler holds its own copy of the callback, not a pointer to this object, so it stays
  // usable after the view object is gone. An empty callback makes a press do nothing.
  const auto pressing = [press = press_](std::size_t index) {
    return [press, index] {
      if (press) press(index);
    };
  };
  // The spacer comes first and takes up the free width, pushing the buttons to the trailing edge.
  std::vector<View> buttons{spacer()};
  for (std::size_t i = 0; i < content_.buttons.size(); ++i) {
    const std::string id = "button." + std::to_string(i);
    buttons.push_back(i == 0 ? limeButton({.id = id}, content_.buttons[i], kButtonHeight, pressing(i))
                             : quietButton({.id = id}, content_.buttons[i], std::nullopt, pressing(i)));
  }
  View column = vstack(HorizontalAlignment::leading, kSpacing,
                       {KLinkMarkView{32, MacBrand::lime, MacBrand::paper}.body(),
                        text(content_.title, TextStyle::headline(), MacBrand::paper),
                        text(content_.informativeText, MacBrand::system(12), MacBrand::soft),
                        padding(hstack(VerticalAlignment::center, kButtonGap, std::move(buttons)), Insets{6, 0, 0, 0})});
  View panel = background(frame(padding(column, Insets::all(kPadding)), {.width = width, .alignment = Alignment::topLeading()}),
                          fill(Shape::rectangle(), MacBrand::panel));
  // With no buttons, a default action would report index 0 for a button that does not exist.
  if (content_.buttons.empty()) return panel;
  return hostui::defaultAction(panel, pressing(0));
}

}  // namespace kelvarin
