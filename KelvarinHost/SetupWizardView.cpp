/*
 * Draws the setup wizard as two panels side by side: artwork and a headline on the left, the
 * permission rows and a finish button on the right. `body` builds the tree from
 * `PermissionsWizardState`, whose polling the view starts and stops, so a change in the system
 * shows up without any action here. Clicks go the other way: to the guide, the login agent or
 * `onDone`. Those callbacks hold their own copies of what they use, not references to the view.
 */
#include "KelvarinHost/SetupWizardView.h"

#include <imgui.h>

#include "KelvarinCore/BrandControls.h"
#include "KelvarinHost/HostServices.h"
#include "KelvarinHost/HostUIViewsSupport.h"

namespace kelvarin {

using namespace ui;

namespace {

constexpr float kPanelPadding = 32;
constexpr float kRowSpacing = 10;
constexpr float kCardRadius = 14;
constexpr float kViewfinderArm = 22;
constexpr float kViewfinderLineWidth = 3;
constexpr float kBadgeSize = 28;

FontRequest sys(double size, double weight = kRegularWeight) { return MacBrand::system(size, weight); }

View viewfinder() {
  return canvas({0, 0},
                [](Frame& frame, ImDrawList& list, const Rect& pixels) {
                  const unsigned packed = packedColor(MacBrand::lime);
                  const float width = frame.px(kViewfinderLineWidth);
                  for (const auto& path : viewfinderPaths(pixels, frame.px(kViewfinderArm))) {
                    std::vector<ImVec2> points;
                    for (const auto& [x, y] : path) points.emplace_back(x, y);
                    // Flags of 0 leave the line open; a closed one would join the two arm ends and
                    // make each corner a triangle.
                    list.AddPolyline(points.data(), static_cast<int>(points.size()), packed, 0, width);
                    // Round caps.
                    list.AddCircleFilled(points.front(), width / 2, packed, 12);
                    list.AddCircleFilled(points.back(), width / 2, packed, 12);
                  }
                },
                true, true);
}

// A finished step shows a dark tick on lime; an open one shows its number in light text on a dark
// circle. Both have the same fixed size, so the row does not shift when its state changes.
View numberBadge(int number, bool done) {
  View mark = done ? symbol("checkmark", sys(13, kBoldWeight), MacBrand::ink)
                   : text(std::to_string(number), MacBrand::mono(13, 500), MacBrand::paper);
  return frame(zstack(Alignment::center(), {fill(Shape::circle(), done ? MacBrand::lime : MacBrand::ink), mark}),
               {.width = kBadgeSize, .height = kBadgeSize});
}

}  // namespace

// Gives four open paths, clockwise from the top left, each with the corner as its middle point.
// For a 150 by 130 rectangle at 0, 0 and an arm of 22, the first runs (0, 22), (0, 0), (22, 0).
// The arms do not shrink, so they meet or cross once a side is shorter than twice the arm.
std::vector<ViewfinderPath> viewfinderPaths(const Rect& rect, float arm) {
  const float minX = rect.x, minY = rect.y, maxX = rect.maxX(), maxY = rect.maxY();
  return {{{minX, minY + arm}, {minX, minY}, {minX + arm, minY}},
          {{maxX - arm, minY}, {maxX, minY}, {maxX, minY + arm}},
          {{maxX, maxY - arm}, {maxX, maxY}, {maxX - arm, maxY}},
          {{minX + arm, maxY}, {minX, maxY}, {minX, maxY - arm}}};
}

SetupWizardView::SetupWizardView(std::shared_ptr<PermissionsWizardState> state, Environment environment)
    : state_(std::move(state)), environment_(std::move(environment)) {
  // Polling needs both the scheduler and the queue. Without them the rows show what the probes
  // said when the state was built, until something else calls `refresh`.
  if (environment_.scheduler && environment_.mainQueue) state_->startPolling(*environment_.scheduler, environment_.mainQueue);
}

// The state is shared and may outlive the view, so its timer has to be stopped here or it would go
// on asking the probes. `state_` must not be null.
SetupWizardView::~SetupWizardView() { state_->stopPolling(); }

View SetupWizardView::body() {
  View panels = hstack(VerticalAlignment::top, 0, {leftPanel(), rightPanel()});
  // The default action and the finish button in `rightPanel` run the same callback.
  return hostui::defaultAction(frame(panels, {.width = width, .height = height}), environment_.onDone);
}

View SetupWizardView::leftPanel() {
  View art = frame(zstack(Alignment::center(), {viewfinder(), KLinkMarkView{78, MacBrand::lime, MacBrand::paper}.body()}),
                   {.width = 150, .height = 130});
  // The spacer takes up the free height, which keeps the artwork at the top and the text at the
  // bottom.
  View column = vstack(HorizontalAlignment::leading, 0,
                       {art, spacer(), text("让手机能连上这台电脑", MacBrand::display(28, 800), MacBrand::paper),
                        padding(text("两个开关，只开一次。之后它在托盘安静待命，重启、停电后也会自己回来。", sys(13),
                                     MacBrand::muted),
                                Insets{10, 0, 0, 0})});
  return background(frame(padding(column, Insets::all(kPanelPadding)),
                          {.width = leftPanelWidth, .maxHeight = kInfinity, .alignment = Alignment::topLeading()}),
                    fill(Shape::rectangle(), MacBrand::ink));
}

View SetupWizardView::row(const SetupWizardRow& row) {
  // Once asked, a missing permission's row says what to check on this desktop in place of its subtitle.
  const bool explained = !row.done && row.guides && environment_.guide && environment_.guide->explained() == row.guides;
  View subtitle = explained ? text(PermissionGuide::whatToCheck(*row.guides), sys(12), MacBrand::ink)
                            : text(row.subtitle, sys(12), grey);
  std::vector<View> items{numberBadge(row.number, row.done),
                          vstack(HorizontalAlignment::leading, 2,
                                 {text(row.title, sys(15, kSemiboldWeight), MacBrand::ink), std::move(subtitle)}),
                          spacer()};
  BrandColor border = lightBorder;
  float borderWidth = 1;
  // Tested before `done`, so the login row keeps its switch when it is on and can be turned off
  // again. A permission row gets plain text once granted.
  if (!row.guides) {
    items.push_back(brandToggle({.id = "launchAtLogin", .label = row.title}, "", state_->hasLaunchAgent(),
                                [state = state_, agent = environment_.launchAgent](bool on) {
                                  if (agent) {
                                    state->setLaunchAtLogin(on, *agent);
                                  } else {
                                    // With no agent to install, reading the probes again puts the
                                    // switch back to the real state.
                                    state->refresh();
                                  }
                                },
                                {.labelHidden = true}));
  } else if (row.done) {
    items.push_back(text("已开启", sys(12), grey));
  } else {
    // Copied out because `row` refers to an entry of a temporary list in `rightPanel`, which is
    // gone by the time the button is clicked.
    const auto permission = *row.guides;
    items.push_back(button({.id = "open." + std::to_string(row.number), .label = "开启"},
                           [](const ButtonState&) {
                             // As wide as its word however long the text beside it: the text wraps instead.
                             return background(frame(padding(text("开启", sys(13, kSemiboldWeight), MacBrand::paper),
                                                             Insets::horizontal(16)),
                                                     {.width = 64, .height = 34}),
                                               fill(Shape::rounded(10), MacBrand::ink));
                           },
                           [guide = environment_.guide, permission] {
                             if (guide) guide->open(permission);
                           }));
    // The dark, thicker border marks the permissions still to be granted.
    border = MacBrand::ink;
    borderWidth = 2;
  }
  View content = padding(hstack(VerticalAlignment::center, 14, std::move(items)), Insets::symmetric(16, 14));
  return overlay(background(content, fill(Shape::rounded(kCardRadius), white)),
                 stroke(Shape::rounded(kCardRadius), border, borderWidth));
}

View SetupWizardView::rightPanel() {
  std::vector<View> items;
  // Rows are built anew from the state on each call, so none of them holds on to an old answer.
  for (const auto& entry : setupWizardRows(*state_)) items.push_back(row(entry));
  items.push_back(spacer());
  items.push_back(divider(lightBorder));
  items.push_back(hstack(VerticalAlignment::center, 8,
                         {text(setupWizardStatusText(*state_), sys(12), grey), spacer(),
                          limeButton({.id = "done"}, "完成", 40, [onDone = environment_.onDone] {
                            if (onDone) onDone();
                          })}));
  return background(frame(padding(vstack(HorizontalAlignment::leading, kRowSpacing, std::move(items)), Insets::all(kPanelPadding)),
                          {.maxWidth = kInfinity, .maxHeight = kInfinity, .alignment = Alignment::topLeading()}),
                    fill(Shape::rectangle(), MacBrand::paper));
}

}  // namespace kelvarin
