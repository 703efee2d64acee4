/*
 * Builds the host's control window as a tree of views from the current HostUIFields. body() and
 * column() both wrap content(), which asks the popover functions which optional sections apply and
 * joins the section builders' results in a fixed order. Clicks leave through callbacks on the
 * shared state, through popover::flip, or through the guide and the copy tags; the view itself
 * changes just its reveal and more flags. A change shows when the tree is built again, so builders
 * read the fields anew and keep nothing from an earlier call.
 */
#include "KelvarinHost/HostPopoverView.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "KelvarinCore/BrandControls.h"
#include "KelvarinHost/HostUIViewsSupport.h"
#include "KelvarinProtocol/KelvarinProtocol.h"

namespace kelvarin {

using namespace ui;
using hostui::card;

namespace {

constexpr float kSectionSpacing = 14;
constexpr float kOuterPadding = 18;
constexpr float kCardRadius = 14;
constexpr float kCodeCardRadius = 16;
constexpr float kRowGap = 8;
// Interval handed to redrawWhile while a copy tag is showing. It is short against the 1.5 s a tag
// lasts, so a button's label returns to its normal text soon after the tag expires.
constexpr std::chrono::milliseconds kCopyTagRedraw{100};
// The limits in this text (5 wrong codes, 10 minutes) are words only and nothing here enforces
// them, so a change to the lockout rule has to be repeated here by hand.
constexpr const char* kRequireConfirmationHelp =
    "关闭时，输入正确访问码即可连接（适合不在电脑旁时远程）。连续输错 5 次的设备会被锁 10 分钟。";
constexpr const char* kViewerAccessHelp = "点按切换：只看 / 可以操作";
constexpr const char* kNoRelayText = "未配置中继，只能局域网连接";

FontRequest sys(double size, double weight = kRegularWeight) { return MacBrand::system(size, weight); }

BrandColor color(HostTone tone) {
  switch (tone) {
    case HostTone::lime: return MacBrand::lime;
    case HostTone::amber: return MacBrand::amber;
    case HostTone::coral: return MacBrand::coral;
    case HostTone::muted: return MacBrand::muted;
  }
  // The switch has no default, which lets the compiler warn when a new HostTone lacks a case. This
  // return covers a value outside the enumerators, which C++ permits an enum to hold.
  return MacBrand::muted;
}

// Calls the state's callback, when one is set, at the time of the click.
template <typename Member, typename... Args>
std::function<void()> call(const std::shared_ptr<HostUIState>& state, Member member, Args... args) {
  // The arguments are captured by value, so a button built for one viewer still names that viewer
  // if the list changes before the click. The member pointer is resolved at the click, so a
  // callback set or replaced after the tree was built is the one that runs, and an empty one does
  // nothing. The explicit dereference is needed because shared_ptr has no ->* operator.
  return [state, member, args...] {
    if (const auto& callback = (*state).*member) callback(args...);
  };
}

// A linear progress bar, the small size: a thin track with the done part in lime.
View progressBar(double progress) {
  // Progress is a fraction, and clamping keeps the lime part inside the track if the reported
  // value overshoots. In the transfers card the track is 380 - 2 * 18 - 2 * 12 = 320 wide, so 0.25
  // fills 80 of it and 1.2 fills just the full 320.
  const float done = static_cast<float>(std::clamp(progress, 0.0, 1.0));
  return frame(zstack(Alignment::leading(),
                      {fill(Shape::capsule(), MacBrand::line),
                       canvas({0, 0},
                              [done](Frame&, ImDrawList& list, const Rect& pixels) {
                                if (done <= 0) return;
                                list.AddRectFilled(ImVec2(pixels.x, pixels.y),
                                                   ImVec2(pixels.x + pixels.width * done, pixels.maxY()),
                                                   packedColor(MacBrand::lime), pixels.height / 2);
                              },
                              true, true)}),
               {.height = 4, .maxWidth = kInfinity});
}

}  // namespace

// `state` must not be null: the builders dereference it without a check, unlike the guide and the
// copy tags, which are tested before use.
HostPopoverView::HostPopoverView(std::shared_ptr<HostUIState> state, std::shared_ptr<PermissionGuide> guide,
                                 std::shared_ptr<HostPopoverCopyTags> copyTags)
    : state_(std::move(state)), guide_(std::move(guide)), copyTags_(std::move(copyTags)) {}

View HostPopoverView::body() {
  View scroll = scrollView("popover.scroll", content(), false);
  return background(frame(scroll, {.width = width, .height = height}), fill(Shape::rectangle(), MacBrand::panel));
}

View HostPopoverView::column() {
  return background(frame(content(), {.width = width}), fill(Shape::rectangle(), MacBrand::panel));
}

// The header, code card, switches card and footer are present in every build; viewers, transfers
// and permissions are added only when popover::sections says so. The push order is the order on
// screen.
View HostPopoverView::content() {
  const HostUIFields& fields = state_->fields();
  const auto present = popover::sections(fields);
  std::vector<View> sections{header(fields), codeCard(fields)};
  if (present.viewers) sections.push_back(viewersSection(fields));
  if (present.transfers) sections.push_back(transfersSection(fields));
  sections.push_back(togglesCard(fields));
  if (present.permissions) sections.push_back(permissionsCard(fields));
  sections.push_back(footer());
  View column = padding(vstack(HorizontalAlignment::leading, kSectionSpacing, std::move(sections)), Insets::all(kOuterPadding));
  // A tag expires on a timer, with no input that would cause a new frame, so the column asks for
  // redraws as long as one is set. The lambda holds its own reference to the tags, and without
  // tags it asks for none.
  return hostui::redrawWhile(column, [tags = copyTags_] { return tags && tags->copied().has_value(); },
                             kCopyTagRedraw);
}

View HostPopoverView::header(const HostUIFields& fields) {
  const auto pill = popover::statusPill(fields);
  const BrandColor tone = color(pill.tone);
  View dot = frame(fill(Shape::circle(), tone), {.width = 6, .height = 6});
  View pillView = background(frame(padding(hstack(VerticalAlignment::center, 6, {dot, text(pill.text, sys(12), tone)}),
                                           Insets::horizontal(10)),
                                   {.height = 24}),
                             fill(Shape::capsule(), tone.opacity(0.14f)));
  return hstack(VerticalAlignment::center, 9,
                {KLinkMarkView{24, MacBrand::lime, MacBrand::paper}.body(),
                 text("Kelvarin", MacBrand::display(18, 800), MacBrand::paper, {.tracking = -0.4f}), spacer(),
                 pillView});
}

// `id` identifies the button and stays fixed while its label changes, whereas `tag` is what the
// copy tags compare to decide which button reads as copied. Two buttons sharing a tag would both
// change their label after one click.
View HostPopoverView::copyButton(const std::string& id, const std::string& value, const std::string& tag) {
  const std::string label = copyTags_ ? copyTags_->buttonLabel(tag) : "复制";
  // The value is captured when the tree is built, so a click copies the code that this tree was
  // drawn with.
  return quietButton({.id = id}, label, std::nullopt, [tags = copyTags_, value, tag] {
    if (tags) tags->copy(value, tag);
  });
}

View HostPopoverView::codeCard(const HostUIFields& fields) {
  std::vector<View> items;
  if (fields.deviceID) {
    // The copy button gets the raw device code, not the dotted form drawn below it, so the
    // formatting never reaches the pasteboard.
    items.push_back(hstack(VerticalAlignment::center, kRowGap,
                           {text("设备码", sys(12), MacBrand::muted), spacer(), copyButton("copy.id", *fields.deviceID, "id")}));
    items.push_back(text(MacBrand::dotted(*fields.deviceID), MacBrand::mono(34, 500), MacBrand::paper));
  } else {
    // Without a device code, the relay's own status explains why. An absent status and an empty
    // one are treated alike and give the fixed no-relay text, so the row is not left blank.
    const std::string status =
        fields.relayStatus && !fields.relayStatus->empty() ? *fields.relayStatus : std::string(kNoRelayText);
    items.push_back(hstack(VerticalAlignment::center, kRowGap,
                           {text("设备码", sys(12), MacBrand::muted),
                            text(status, sys(12), MacBrand::amber, {.lineLimit = 2}), spacer(0)}));
  }
  if (fields.requiresAccessCode) {
    items.push_back(divider(MacBrand::line));
    View code = text(popover::accessCodeText(fields.accessCode, revealCode_), MacBrand::mono(22, 500), MacBrand::paper,
                     {.tracking = revealCode_ ? 3.0f : 4.0f});
    // The reveal button flips a flag on this view through a bare `this`, so the view must outlive
    // the tree it returned. Copying takes the clear access code even while bullets are shown.
    // Rotating only calls the state's callback; the new code appears once the fields hold it.
    items.push_back(hstack(
        VerticalAlignment::bottom, kRowGap,
        {vstack(HorizontalAlignment::leading, 4, {text("访问码", sys(12), MacBrand::muted), code}), spacer(),
         quietButton({.id = "reveal"}, revealCode_ ? "隐藏" : "显示", std::nullopt, [this] { revealCode_ = !revealCode_; }),
         copyButton("copy.code", fields.accessCode, "code"),
         quietButton({.id = "rotate"}, "换一个", std::nullopt, call(state_, &HostUIState::onRefreshAccessCode))}));
  }
  return card(vstack(HorizontalAlignment::leading, 12, std::move(items)), MacBrand::ink, kCodeCardRadius, Insets::all(16),
              MacBrand::line);
}

View HostPopoverView::viewersSection(const HostUIFields& fields) {
  std::vector<View> items;
  std::vector<View> title{text("正在控制这台电脑", sys(12), MacBrand::muted), spacer()};
  if (popover::showsDisconnectAll(fields)) {
    title.push_back(quietButton({.id = "disconnectAll"}, "全部断开", MacBrand::coral,
                                call(state_, &HostUIState::onDisconnectAllViewers)));
  }
  items.push_back(hstack(VerticalAlignment::center, kRowGap, std::move(title)));
  for (const auto& viewer : fields.viewers) {
    View phone = frame(stroke(Shape::rounded(7), MacBrand::lime, 2.5f, true), {.width = 26, .height = 40});
    View lines = vstack(HorizontalAlignment::leading, 2,
                        {text(viewer.name, sys(14, kSemiboldWeight), MacBrand::paper, {.lineLimit = 1}),
                         text(popover::viewerDetailLine(viewer, fields.activeCodec, fields.activeFrameRate),
                              MacBrand::mono(11, 400), MacBrand::muted)});
    // The label names the access the viewer has now, while the click asks for the opposite. That
    // opposite is worked out when the tree is built, so the request matches the label the user
    // saw. The viewer's ID in the control ID keeps the rows' buttons apart.
    View access = quietButton({.id = "access." + viewer.id, .help = kViewerAccessHelp},
                              popover::accessLabel(viewer.accessMode), std::nullopt,
                              call(state_, &HostUIState::onSetViewerAccess, viewer.id,
                                   popover::toggledAccess(viewer.accessMode)));
    View disconnect = quietButton({.id = "disconnect." + viewer.id}, "断开", MacBrand::coral,
                                  call(state_, &HostUIState::onDisconnectViewer, viewer.id));
    items.push_back(card(hstack(VerticalAlignment::center, 12, {phone, lines, spacer(), access, disconnect}), MacBrand::card,
                         kCardRadius, Insets::all(12), MacBrand::line));
  }
  items.push_back(text(fields.statsSummary, MacBrand::mono(10, 400), MacBrand::muted, {.lineLimit = 1}));
  return vstack(HorizontalAlignment::leading, 8, std::move(items));
}

View HostPopoverView::transfersSection(const HostUIFields& fields) {
  std::vector<View> items;
  items.push_back(hstack(VerticalAlignment::center, kRowGap,
                         {text("文件传输", sys(12), MacBrand::muted), spacer(),
                          quietButton({.id = "openDownloads"}, "打开目录", std::nullopt,
                                      call(state_, &HostUIState::onOpenDownloadsFolder))}));
  for (const auto& row : popover::transferRows(fields)) {
    std::vector<View> parts{hstack(VerticalAlignment::center, kRowGap,
                                   {text(row.name, sys(12), MacBrand::paper, {.lineLimit = 1}), spacer(),
                                    text(row.statusText, MacBrand::mono(11, 400), color(row.statusTone))})};
    if (row.showsProgressBar) parts.push_back(progressBar(row.progress));
    items.push_back(vstack(HorizontalAlignment::leading, 4, std::move(parts)));
  }
  return card(vstack(HorizontalAlignment::leading, 6, std::move(items)), MacBrand::card, kCardRadius, Insets::all(12));
}

View HostPopoverView::togglesCard(const HostUIFields& fields) {
  const auto rows = popover::switchRows(fields, showMore_);
  const auto toggle = [this](const popover::SwitchRow& row, std::size_t index) {
    // The row is recognised by the field it points to, not by its title or position, so rewording
    // or reordering the switches keeps the help text on the right one.
    const char* help = row.field == &HostUIFields::requireConfirmation ? kRequireConfirmationHelp : "";
    // The row is captured by copy because `rows` is gone by the time the switch is turned. The
    // control ID comes from the row's index, so inserting a row shifts the IDs of those after it.
    return brandToggle({.id = "switch." + std::to_string(index), .label = row.title, .help = help}, row.title, row.isOn,
                       [state = state_, row](bool value) { popover::flip(*state, row, value); });
  };
  constexpr std::size_t kAlwaysShown = 3;
  std::vector<View> items;
  // The second bound guards against a model that returns fewer than three rows. Each of these rows
  // ends with a divider, the last one separating it from the more button.
  for (std::size_t i = 0; i < kAlwaysShown && i < rows.size(); ++i) {
    items.push_back(toggle(rows[i], i));
    items.push_back(divider(MacBrand::line));
  }
  View chevron = hostui::easedRotation(symbol("chevron.down", sys(11, kSemiboldWeight), MacBrand::muted), "more.chevron",
                                       showMore_ ? static_cast<float>(M_PI) : 0.0f);
  items.push_back(button({.id = "more", .label = "更多选项"},
                         [chevron](const ButtonState&) {
                           return frame(hstack(VerticalAlignment::center, 0,
                                               {text("更多选项", sys(13), MacBrand::soft), spacer(), chevron}),
                                        {.minHeight = 36});
                         },
                         [this] { showMore_ = !showMore_; }));
  // Rows past the third go below the more button, with dividers between them only. With five rows,
  // 0, 1 and 2 come first, then the button, row 3, a divider and row 4.
  for (std::size_t i = kAlwaysShown; i < rows.size(); ++i) {
    if (i > kAlwaysShown) items.push_back(divider(MacBrand::line));
    items.push_back(toggle(rows[i], i));
  }
  return card(vstack(HorizontalAlignment::leading, 0, std::move(items)), MacBrand::card, kCardRadius,
              Insets::symmetric(12, 4), MacBrand::line);
}

View HostPopoverView::permissionsCard(const HostUIFields& fields) {
  std::vector<View> items;
  for (const auto& row : popover::permissionRows(fields)) {
    const auto permission = row.permission;
    // The rows share one visible label, so the pane anchor in the ID is what tells their buttons
    // apart.
    items.push_back(hstack(
        VerticalAlignment::center, kRowGap,
        {symbol("exclamationmark.triangle.fill", sys(12), MacBrand::amber), text(row.title, sys(12), MacBrand::paper), spacer(),
         quietButton({.id = std::string("grant.") + PermissionGuide::paneAnchor(permission), .label = "开启"}, "开启",
                     MacBrand::amber, [guide = guide_, permission] {
                       if (guide) guide->open(permission);
                     })}));
    // There is no settings pane to lead to here: the row says what to check instead.
    if (guide_ && guide_->explained() == permission) {
      // The explanation sits directly under the row whose permission the guide currently reports
      // as explained.
      items.push_back(text(PermissionGuide::whatToCheck(permission), sys(11), MacBrand::soft));
    }
  }
  items.push_back(quietButton({.id = "openWizard"}, "打开设置向导…", std::nullopt,
                              call(state_, &HostUIState::onOpenPermissionsWizard)));
  return background(padding(vstack(HorizontalAlignment::leading, 8, std::move(items)), Insets::all(12)),
                    zstack(Alignment::center(), {fill(Shape::rounded(kCardRadius), MacBrand::amber.opacity(0.1f)),
                                                 stroke(Shape::rounded(kCardRadius), MacBrand::amber.opacity(0.4f), 1, true)}));
}

View HostPopoverView::footer() {
  std::vector<View> items{
      text("v" + std::string(KelvarinProtocol::version), MacBrand::mono(11, 400), MacBrand::muted), spacer()};
  // With no handler set, the button is left out instead of being drawn without effect. Quit below
  // is drawn regardless, and does nothing if its callback is empty.
  if (state_->onOpenController) {
    items.push_back(limeButton({.id = "openController"}, "去控制别的设备", 28, call(state_, &HostUIState::onOpenController)));
  }
  items.push_back(button({.id = "quit", .label = "退出"},
                         [](const ButtonState&) { return padding(text("退出", sys(12), MacBrand::muted), Insets::horizontal(6)); },
                         call(state_, &HostUIState::onQuit)));
  return hstack(VerticalAlignment::center, 6, std::move(items));
}

}  // namespace kelvarin
