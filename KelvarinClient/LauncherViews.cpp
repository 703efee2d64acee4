/*
 * Builds the launcher window as a tree of views from a snapshot of the controller's state and
 * routes the user's actions back to the controller. launcherWindowState takes the snapshot and
 * fills in the callbacks; launcherWindow turns it into the sidebar, the main column, this
 * machine's panel and whichever sheets are open. Text fields and some closures keep pointers into
 * the snapshot or the sheets' models, so the snapshot must stay at its address while a tree built
 * from it is in use, and the controller must outlive both. The views decide only how things look:
 * texts, enabled flags and optional parts come ready from the models.
 */
#include "KelvarinClient/LauncherViews.h"

#include <imgui.h>

#include <algorithm>

#include "KelvarinClient/HUDOverlayView.h"
#include "KelvarinCore/BrandControls.h"
#include "KelvarinCore/UISymbols.h"
#include "KelvarinCore/UIFontLibrary.h"
#include "KelvarinProtocol/KelvarinProtocol.h"

namespace kelvarin::launcher {

using namespace ui;

namespace {

// Widths of the two fixed columns, the sidebar and the right-hand panel; the main column between
// them gets whatever the window has left.
constexpr float kSidebarWidth = 236;
constexpr float kPanelWidth = 300;

FontRequest sys(double size, double weight = kRegularWeight) { return MacBrand::system(size, weight); }

// Binds a callback and its arguments into a plain action. Both are copied when the view is built,
// so a temporary id may be passed, and a callback assigned to the state afterwards is not picked
// up by views that exist already. An unset callback makes the action do nothing instead of
// throwing std::bad_function_call.
template <typename Callback, typename... Args>
std::function<void()> fire(const Callback& callback, Args... args) {
  return [callback, args...] {
    if (callback) callback(args...);
  };
}

// A whole-row switch: label, knob and the gap between them are one button. It holds no state of
// its own; `on` is what it draws, and the action has to change the model so that the next build
// draws the other position. The closures capture by value because they run after this function's
// arguments are gone.
View switchControl(const std::string& id, const std::string& label, bool on, bool enabled, std::function<void()> action) {
  return button({.id = id, .label = label, .enabled = enabled, .kind = HitMap::Kind::toggle},
                [=](const ButtonState&) {
                  // The canvas hands over its rectangle in pixels, so the 3-unit margin goes
                  // through frame.px to scale with it. At one pixel per unit the 38 × 22 track has
                  // end radius 11, the knob radius 8, and the knob's centre sits at x = 11 when
                  // off and x = 27 when on.
                  View knob = canvas({38, 22}, [on, enabled](Frame& frame, ImDrawList& list, const Rect& pixels) {
                    const float radius = pixels.height / 2;
                    list.AddRectFilled(ImVec2(pixels.x, pixels.y), ImVec2(pixels.maxX(), pixels.maxY()),
                                       packedColor(on ? MacBrand::lime : MacBrand::raised), radius);
                    const float x = on ? pixels.maxX() - radius : pixels.x + radius;
                    list.AddCircleFilled(ImVec2(x, pixels.midY()), radius - frame.px(3),
                                         packedColor(on ? MacBrand::ink : MacBrand::soft), 24);
                    (void)enabled;
                  });
                  // Disabling fades the row but leaves the knob where it is, so a setting that is
                  // off limits still shows its kept value.
                  return opacity(hstack(VerticalAlignment::center, 10,
                                        {text(label, sys(13), MacBrand::paper), spacer(), knob}),
                                 enabled ? 1.0f : 0.45f);
                },
                std::move(action));
}

// A labelled choice that opens a menu of its values.
View picker(const std::string& id, const std::string& label, const std::vector<LauncherSettingsModel::Choice>& choices,
            const std::string& current, std::function<void(const std::string&)> choose) {
  // Starts as the raw value, so a stored value that none of the choices has is still shown: a
  // bitrate of 35 missing from the list reads "35", and no menu entry is marked as current.
  std::string shown = current;
  std::vector<MenuEntry> entries;
  for (const auto& choice : choices) {
    if (choice.value == current) shown = choice.label;
    // The value is copied into the action, since `choice` refers to the caller's list and the menu
    // may be used after this loop has ended.
    entries.push_back({MenuEntry::Kind::item, choice.label, choice.value == current, std::nullopt,
                       [choose, value = choice.value] { choose(value); }});
  }
  View value = menuButton({.id = id, .label = label},
                          [shown](const ButtonState&) {
                            return hstack(VerticalAlignment::center, 6,
                                          {text(shown, sys(13), MacBrand::soft),
                                           symbol("chevron.down", sys(10), MacBrand::muted)});
                          },
                          entries, sys(13));
  return hstack(VerticalAlignment::center, 10, {text(label, sys(13), MacBrand::paper), spacer(), value});
}

// A boxed single-setting text field. It edits `*value` in place, so the string must outlive the
// view; `onChange` may be empty when the edited string itself is all the owner needs.
View field(const std::string& id, std::string* value, const std::string& placeholder, FontRequest font, bool secure,
           std::function<void()> onChange) {
  return background(padding(textField(value, std::move(font), MacBrand::paper,
                                      {.id = id, .placeholder = placeholder, .secure = secure, .onChange = std::move(onChange)}),
                            Insets::symmetric(10, 6)),
                    zstack(Alignment::center(), {fill(Shape::rounded(8), MacBrand::ink),
                                                 stroke(Shape::rounded(8), MacBrand::line, 1, true)}));
}

// A sidebar row, identified by its title, so two rows must not share one. The spacer and the
// unlimited width stretch the row across the sidebar, which makes the empty part beside the title
// clickable too.
View navItem(const std::string& title, std::string_view symbolName, bool selected, std::function<void()> action) {
  return button({.id = "nav." + title, .label = title},
                [=](const ButtonState&) {
                  View row = hstack(VerticalAlignment::center, 10,
                                    {frame(symbol(symbolName, sys(14), selected ? MacBrand::paper : MacBrand::soft), {.width = 18}),
                                     text(title, sys(14, selected ? kMediumWeight : kRegularWeight),
                                          selected ? MacBrand::paper : MacBrand::soft),
                                     spacer()});
                  View item = frame(padding(row, Insets::horizontal(12)), {.height = 38, .maxWidth = kInfinity});
                  return selected ? background(item, fill(Shape::rounded(10), MacBrand::raised)) : item;
                },
                std::move(action));
}

// The left column: brand, navigation and, pushed to the bottom by the spacer, this machine's host
// status. The first navigation row stands for the page already showing, so its action is empty;
// the second opens the settings sheet over that page.
View sidebar(LauncherWindowViewState& state) {
  View brand = padding(hstack(VerticalAlignment::center, 10,
                              {KLinkMarkView{28, MacBrand::lime, MacBrand::paper}.body(),
                               text("Kelvarin", MacBrand::display(20, 800), MacBrand::paper, {.tracking = -0.5f})}),
                       Insets{28, 8, 0, 8});
  View navigation = vstack(HorizontalAlignment::leading, 4,
                           {navItem("我的设备", "display", true, [] {}),
                            navItem("设置", "slider.horizontal.3", false, fire(state.onOpenSettings))});
  const LauncherViewState& model = state.model;
  const bool running = model.local.running;
  // The dot and its text take their colour from the same `running` flag, while the wording comes
  // from the controller.
  std::vector<View> status{hstack(VerticalAlignment::center, 6,
                                  {frame(fill(Shape::circle(), running ? MacBrand::lime : MacBrand::dim),
                                         {.width = 6, .height = 6}),
                                   text(model.localStatusText, sys(12), running ? MacBrand::lime : MacBrand::muted)})};
  // Without a device code the card shrinks to the status line instead of showing an empty row.
  if (model.localDeviceCode) status.push_back(text(*model.localDeviceCode, MacBrand::mono(17, 500), MacBrand::paper));
  View statusCard = background(frame(padding(vstack(HorizontalAlignment::leading, 6, status), Insets::all(14)),
                                     {.maxWidth = kInfinity, .alignment = Alignment::leading()}),
                               zstack(Alignment::center(), {fill(Shape::rounded(14), MacBrand::ink),
                                                            stroke(Shape::rounded(14), MacBrand::raised, 1, true)}));
  View column = padding(vstack(HorizontalAlignment::leading, 28, {brand, navigation, spacer(), statusCard}), Insets::all(16));
  // The one-unit strip is aligned to the trailing edge inside the background, so it draws the
  // divider without adding to the sidebar's width.
  return background(frame(column, {.width = kSidebarWidth, .maxHeight = kInfinity}),
                    zstack(Alignment::topTrailing(),
                           {fill(Shape::rectangle(), MacBrand::panel),
                            frame(fill(Shape::rectangle(), MacBrand::raised), {.width = 1, .maxHeight = kInfinity})}));
}

// The device-code field with its connect button. Typing changes `state.model.input`, which is a
// copy, so every edit is also handed to `onInputEdited`; the controller decides from its own text
// whether there is a target. `formatInput` keeps the digits grouped as they are typed.
View connectBar(LauncherWindowViewState& state) {
  auto* owner = &state;
  // The underline stays lit while text is present even after the focus has moved, and goes dim
  // only when the field is both empty and unfocused.
  const bool lit = state.inputFocus || !state.model.input.empty();
  View input = textField(&state.model.input, MacBrand::mono(30, 500), MacBrand::paper,
                         {.id = "deviceCode",
                          .placeholder = "000 000 000",
                          .placeholderColor = MacBrand::dim,
                          .focus = &state.inputFocus,
                          .onSubmit = fire(state.onStart),
                          .onChange = [owner] {
                            if (owner->onInputEdited) owner->onInputEdited(owner->model.input);
                          },
                          .format = state.formatInput});
  View fieldColumn = vstack(HorizontalAlignment::leading, 8,
                            {text("设备码", sys(12), MacBrand::muted),
                             vstack(HorizontalAlignment::leading, 6,
                                    {frame(input, {.height = 40, .maxWidth = kInfinity}),
                                     frame(fill(Shape::rectangle(), lit ? MacBrand::lime : MacBrand::line), {.height = 2})})});
  // `connectEnabled` governs just the button. Return in the field calls the same `onStart` without
  // looking at it, so the controller's start has to cope with a code that is missing or
  // incomplete.
  std::vector<View> rows{hstack(VerticalAlignment::bottom, 16,
                                {fieldColumn, limeButton("connect", "连接", 46, state.model.connectEnabled, fire(state.onStart))})};
  // The warning is a second row under the field, so it lengthens the card and leaves the input and
  // button where they are.
  if (state.model.showsRelayWarning) {
    rows.push_back(hstack(VerticalAlignment::center, 6,
                          {symbol("exclamationmark.circle.fill", sys(12), MacBrand::coral),
                           text("还没有中继服务器：在“设置”里填写", sys(12), MacBrand::coral)}));
  }
  return card(vstack(HorizontalAlignment::leading, 10, rows), MacBrand::graphite, 20, 20);
}

// One saved device. The actions carry the entry's id and not a reference to it, so they remain
// valid when the list changes; launcherWindowState looks the id up again. The picture's height is
// fixed at 196 / 1.6 = 122.5: in the narrowest column, 220, the card's inset of 12 on each side
// leaves 196 for the picture, and in wider columns it grows in width alone.
View deviceCard(LauncherWindowViewState& state, const LauncherDeviceCardState& device) {
  // This id is appended to the name of each control on the card. Without it the "connect" and
  // "wake" buttons of different cards would share one identity.
  const std::string id = device.entry.id();
  View picture = canvas({0, 0}, [](Frame&, ImDrawList&, const Rect&) {}, true, false);
  View art = zstack(Alignment::center(), {fill(Shape::rounded(10), MacBrand::raised),
                                          opacity(KLinkMarkView{34, MacBrand::lime, MacBrand::soft}.body(), 0.85f)});
  View badge = padding(background(frame(padding(text("设备码", MacBrand::mono(11, 400), MacBrand::amber), Insets::horizontal(8)),
                                        {.height = 22}),
                                  fill(Shape::capsule(), MacBrand::ink.opacity(0.85f))),
                       Insets{8, 8, 0, 0});
  // Aspect ratio 1.6 on the card's width (the grid gives every card the same width).
  View pictureBox = frame(zstack(Alignment::topLeading(), {art, badge}), {.height = 196.0f / 1.6f, .maxWidth = kInfinity});
  (void)picture;
  std::vector<View> row{vstack(HorizontalAlignment::leading, 2,
                               {text(device.title, sys(15, kSemiboldWeight), MacBrand::paper, {.lineLimit = 1}),
                                text(device.subtitle, MacBrand::mono(11, 400), MacBrand::muted, {.lineLimit = 1})}),
                        spacer(4)};
  // The wake button appears only when the controller says so, and its help text, also from the
  // controller, explains what will be sent.
  if (device.showsWake) {
    row.push_back(quietButton("wake." + id, "唤醒", MacBrand::amber, fire(state.onWake, id), device.wakeHelp));
  }
  row.push_back(limeButton("connect." + id, "连接", 32, true, fire(state.onConnect, id)));
  View content = vstack(HorizontalAlignment::leading, 12, {pictureBox, hstack(VerticalAlignment::center, 8, row)});
  // The rarer actions sit in the card's context menu; connecting with a new code is the way past a
  // stored code that no longer works, since the plain connect button uses the stored one when
  // there is one.
  return contextMenu(card(content, MacBrand::graphite, 18, 12), "card." + id,
                     {{MenuEntry::Kind::item, "用新的访问码连接", false, std::nullopt, fire(state.onConnectWithNewCode, id)},
                      {MenuEntry::Kind::item, "忘记这台设备", false, std::nullopt, fire(state.onForget, id)}},
                     sys(13));
}

// The heading, then either a hint for first use or the cards, then the latest feedback. The
// feedback is placed outside the branch so that it shows in both cases, for example after the last
// device has been forgotten.
View devicesSection(LauncherWindowViewState& state) {
  std::vector<View> parts{hstack(VerticalAlignment::bottom, 10,
                                 {text("我的设备", sys(15, kSemiboldWeight), MacBrand::paper),
                                  text("连过一次就会出现在这里", sys(12), MacBrand::muted), spacer()})};
  if (state.model.devices.empty()) {
    // ImGui centres a stroke on the rectangle's edge, so the rectangle is pulled in by 1.25, half
    // the 2.5 line width. Without that the outer half of the outline would fall outside the 44 ×
    // 36 canvas.
    View screen = canvas({44, 36}, [](Frame& frame, ImDrawList& list, const Rect& pixels) {
      const float inset = frame.px(1.25f);
      list.AddRect(ImVec2(pixels.x + inset, pixels.y + inset), ImVec2(pixels.maxX() - inset, pixels.maxY() - inset),
                   packedColor(MacBrand::dim), frame.px(9), 0, frame.px(2.5f));
    });
    parts.push_back(background(
        frame(padding(hstack(VerticalAlignment::center, 14,
                             {screen, vstack(HorizontalAlignment::leading, 3,
                                             {text("在另一台电脑上打开 Kelvarin", sys(14, kSemiboldWeight), MacBrand::paper),
                                              text("它的控制窗口里有设备码和访问码。连上一次，以后在这里一点就连。", sys(12),
                                                   MacBrand::muted)})}),
                      Insets::all(16)),
              {.maxWidth = kInfinity, .alignment = Alignment::leading()}),
        fill(Shape::rounded(18), MacBrand::graphite)));
  } else {
    // Adaptive columns at least 220 wide, 16 apart, on the main column's width (window minus sidebar,
    // panel and margins), so the grid follows the window.
    parts.push_back(grid(220, 16, [&] {
      // Runs at once, as the grid's argument, so capturing by reference is fine here; the finished
      // cards keep their own copies of the ids.
      std::vector<View> cards;
      for (const auto& device : state.model.devices) cards.push_back(deviceCard(state, device));
      return cards;
    }()));
  }
  if (state.model.feedback) parts.push_back(text(*state.model.feedback, sys(12), MacBrand::muted));
  return vstack(HorizontalAlignment::leading, 14, parts);
}

// The right-hand panel, with what someone else needs to reach this machine. The device code and
// the access code are independent optionals: each block is left out when its value is absent, and
// the divider and footer text remain in every case.
View thisMacPanel(LauncherWindowViewState& state) {
  const LauncherViewState& model = state.model;
  std::vector<View> parts{text("让别人连这台电脑", sys(15, kSemiboldWeight), MacBrand::paper)};
  if (model.localDeviceCode) {
    parts.push_back(vstack(HorizontalAlignment::leading, 4,
                           {text("设备码", sys(12), MacBrand::muted), text(*model.localDeviceCode, MacBrand::mono(28, 500), MacBrand::paper)}));
  }
  if (model.localAccessCodeText) {
    // The text is already in clear or masked when it arrives, and the button's title matches it;
    // here `revealLocalCode` only picks the letter spacing, 3 for characters and 4 for bullets.
    // The button asks the controller to toggle, and the new text comes with the next state.
    parts.push_back(hstack(VerticalAlignment::bottom, 0,
                           {vstack(HorizontalAlignment::leading, 4,
                                   {text("访问码", sys(12), MacBrand::muted),
                                    text(*model.localAccessCodeText, MacBrand::mono(20, 500), MacBrand::paper,
                                         {.tracking = model.revealLocalCode ? 3.0f : 4.0f})}),
                            spacer(),
                            quietButton("reveal", model.revealButtonTitle, std::nullopt, fire(state.onToggleReveal))}));
  }
  parts.push_back(frame(fill(Shape::rectangle(), MacBrand::line), {.height = 1, .maxWidth = kInfinity}));
  parts.push_back(text(model.localFooterText, sys(12), MacBrand::muted));
  return frame(card(vstack(HorizontalAlignment::leading, 16, parts), MacBrand::graphite, 20, 20), {.width = kPanelWidth});
}

// A sheet over the window: the window dimmed and closed to the pointer, the sheet centred on it.
View sheet(const std::string& id, View content) {
  // The sheet's rounded fill and outline lie behind the content and take its size, so each sheet
  // sets its own width, and its height if it needs one, before it is passed in. The id tells the
  // layers of different sheets apart.
  return modalLayer(id, background(content, zstack(Alignment::center(), {fill(Shape::rounded(14), MacBrand::graphite),
                                                                         stroke(Shape::rounded(14), MacBrand::line, 1, true)})),
                    MacBrand::ink.opacity(0.6f));
}

}  // namespace

// Padding goes on before the background, so the fill covers the inset as well as the content. The
// outline uses the same radius as the fill and comes after it, which keeps it visible along the
// fill's edge.
View card(View content, BrandColor fillColor, float radius, float inset, bool outline) {
  std::vector<View> layers{fill(Shape::rounded(radius), fillColor)};
  if (outline) layers.push_back(stroke(Shape::rounded(radius), MacBrand::line, 1, true));
  return background(padding(content, Insets::all(inset)), zstack(Alignment::center(), layers));
}

// The brand's primary button: lime with ink text; raised with muted text while disabled.
View limeButton(const std::string& id, const std::string& label, float height, bool enabled, std::function<void()> action) {
  // The height also selects the style. From 40 up the button gets 15-point text, 22 of side
  // padding and radius 12, as for the 46-high one beside the device code; below that it gets 13,
  // 14 and 9, as for the 32-high ones on cards and sheets.
  return button({.id = id, .label = label, .enabled = enabled},
                [=](const ButtonState& state) {
                  // Disabled is tested first, so a press that is still held when the button
                  // becomes disabled does not show the pressed colour.
                  const BrandColor fillColor = !enabled ? MacBrand::raised : state.pressed ? MacBrand::soft : MacBrand::lime;
                  return background(frame(padding(text(label, sys(height >= 40 ? 15 : 13, kSemiboldWeight),
                                                       enabled ? MacBrand::ink : MacBrand::muted),
                                                  Insets::horizontal(height >= 40 ? 22 : 14)),
                                          {.height = height}),
                                    fill(Shape::rounded(height >= 40 ? 12 : 9), fillColor));
                },
                std::move(action));
}

// The quiet button: raised fill, soft text, or the tint colour on a faint tinted fill.
View quietButton(const std::string& id, const std::string& label, std::optional<BrandColor> tint, std::function<void()> action,
                 const std::string& help) {
  return button({.id = id, .label = label, .help = help},
                [=](const ButtonState& state) {
                  // Pressing strengthens a tinted fill from 0.16 to 0.3 opacity, and swaps an
                  // untinted one from `raised` to `line`.
                  const BrandColor fillColor = tint ? tint->opacity(state.pressed ? 0.3f : 0.16f)
                                                    : (state.pressed ? MacBrand::line : MacBrand::raised);
                  return background(frame(padding(text(label, sys(12, kMediumWeight), tint.value_or(MacBrand::soft)),
                                                  Insets::horizontal(12)),
                                          {.height = 28}),
                                    fill(Shape::rounded(8), fillColor));
                },
                std::move(action));
}


// Draws the prompt and edits it directly: the field writes to `prompt.code` and shares
// `prompt.focused`, which starts out true so that the user can type at once. The closures keep a
// raw pointer, so the prompt must live as long as this view.
View accessCodePrompt(AccessCodePrompt& prompt) {
  auto* model = &prompt;
  View logo = frame(zstack(Alignment::center(), {stroke(Shape::rounded(10), MacBrand::lime, 2.5f, true),
                                                 KLinkMarkView{20, MacBrand::lime, MacBrand::paper}.body()}),
                    {.width = 48, .height = 40});
  View header = hstack(VerticalAlignment::center, 12,
                       {logo, vstack(HorizontalAlignment::leading, 2,
                                     {text(prompt.title(), sys(17, kSemiboldWeight), MacBrand::paper),
                                      text(prompt.subtitle(), MacBrand::mono(12, 400), MacBrand::muted)})});
  // Return submits without consulting `canSubmit`, which only controls the button, so `submit`
  // must itself handle a blank code. Escape in the field takes the same path as the cancel button.
  View codeField = textField(&prompt.code, MacBrand::mono(28, 500), MacBrand::paper,
                             {.id = "accessCode",
                              .placeholder = "••••••",
                              .placeholderColor = MacBrand::dim,
                              .secure = true,
                              .focus = &prompt.focused,
                              .onSubmit = [model] { model->submit(); },
                              .onCancel = [model] { model->cancel(); }});
  View column = vstack(HorizontalAlignment::leading, 8,
                       {text("输入访问码 · 在那台电脑的控制窗口里", sys(13), MacBrand::soft),
                        vstack(HorizontalAlignment::leading, 6,
                               {frame(codeField, {.height = 38, .maxWidth = kInfinity}),
                                frame(fill(Shape::rectangle(), MacBrand::lime), {.height = 2})}),
                        text(prompt.keepsCode() ? "连上后保存在密钥环，下次一点就连" : "没有可用的密钥环，访问码只用于这次连接",
                             sys(11), MacBrand::muted)});
  View buttons = hstack(VerticalAlignment::center, 10,
                        {spacer(), quietButton("prompt.cancel", "取消", std::nullopt, [model] { model->cancel(); }),
                         limeButton("prompt.connect", "连接", 32, prompt.canSubmit(), [model] { model->submit(); })});
  return frame(padding(vstack(HorizontalAlignment::leading, 18, {header, column, buttons}), Insets::all(24)), {.width = 380});
}

View accessCodeSheet(AccessCodePrompt& prompt) { return sheet("##prompt", accessCodePrompt(prompt)); }

// The settings form. It keeps no changes back: each control calls the model's setter straight
// away, so "完成" only closes the sheet and there is nothing to undo by leaving with Escape. With no
// model it yields an empty view.
View launcherSettings(LauncherWindowViewState& state) {
  LauncherSettingsModel* model = state.settings;
  if (model == nullptr) return empty();
  const LauncherSettings& values = model->values();
  const auto section = [](const std::string& title, std::vector<View> rows) {
    return vstack(HorizontalAlignment::leading, 8,
                  {text(title, sys(12, kSemiboldWeight), MacBrand::muted),
                   card(vstack(HorizontalAlignment::leading, 10, std::move(rows)), MacBrand::ink.opacity(0.5f), 10, 12)});
  };
  // The action sets the opposite of the value this view was built with; it does not flip the
  // model's current one. Firing it twice from the same view therefore sets the same value twice,
  // and the view has to be rebuilt for the switch to go back.
  const auto toggle = [&](const std::string& label, bool value, bool enabled, void (LauncherSettingsModel::*set)(bool)) {
    return switchControl("setting." + label, label, value, enabled, [model, set, value] { (model->*set)(!value); });
  };
  // Frame rate and bitrate travel through the picker as decimal text: 60 becomes "60" to find the
  // current choice, and std::stoll turns the picked value back into a number. Every value in those
  // two lists must therefore start with a number in range, or std::stoll throws. The 4:4:4 switch
  // is the one that can be disabled, while HDR is on.
  View picture = section(
      "画面",
      {picker("setting.codec", "视频编码", LauncherSettingsModel::codecChoices(), values.codecPref,
              [model](const std::string& v) { model->setCodecPref(v); }),
       picker("setting.fps", "帧率", LauncherSettingsModel::frameRateChoices(), std::to_string(values.fps),
              [model](const std::string& v) { model->setFPS(std::stoll(v)); }),
       picker("setting.bitrate", "码率上限", LauncherSettingsModel::bitrateChoices(), std::to_string(values.bitrateMbps),
              [model](const std::string& v) { model->setBitrateMbps(std::stoll(v)); }),
       toggle("文字清晰模式（4:4:4）", values.text444, model->isText444Enabled(), &LauncherSettingsModel::setText444),
       toggle("HDR", values.hdr, true, &LauncherSettingsModel::setHDR),
       toggle("零延迟本地光标", values.localCursor, true, &LauncherSettingsModel::setLocalCursor),
       toggle("播放对方电脑的声音", values.audio, true, &LauncherSettingsModel::setAudio),
       toggle("只看不控", values.viewOnly, true, &LauncherSettingsModel::setViewOnly)});
  // The model hands out its values as const, so these two fields edit the copies in the state and
  // pass the whole text to the setter on each change.
  auto* owner = &state;
  View network = section(
      "跨网络",
      {vstack(HorizontalAlignment::leading, 4,
              {text("自定义中继地址（留空用这台电脑的设置）", sys(12), MacBrand::soft),
               field("setting.relay", &state.relayText, "", sys(13), false,
                     [owner, model] { model->setCustomRelay(owner->relayText); })}),
       vstack(HorizontalAlignment::leading, 4,
              {text("中继密钥", sys(12), MacBrand::soft),
               field("setting.relaySecret", &state.relaySecretText, "", sys(13), true,
                     [owner, model] { model->setCustomRelaySecret(owner->relaySecretText); })})});
  // Read once per build and used for both the button and its colour, so the two always agree. The
  // MAC field edits the model's `wolMAC` directly and needs no change callback, because nothing is
  // stored while typing; `sendWake` reads it when pressed.
  const bool canSend = model->canSendWake();
  std::vector<View> wakeRows{hstack(VerticalAlignment::center, 10,
                                    {field("setting.wol", &model->wolMAC, "网卡 MAC，如 AA:BB:CC:DD:EE:FF",
                                           MacBrand::mono(12, 400), false, {}),
                                     button({.id = "setting.wolSend", .label = "发送", .enabled = canSend},
                                            [canSend](const ButtonState&) {
                                              return text("发送", sys(13, kMediumWeight), canSend ? MacBrand::lime : MacBrand::dim);
                                            },
                                            [model] { model->sendWake(); })})};
  // Absent until there is a result to report, so the row takes no space before the first attempt.
  if (model->wolFeedback) wakeRows.push_back(text(*model->wolFeedback, TextStyle::caption(), MacBrand::muted));
  View wake = section("局域网开机", wakeRows);
  View footer = hstack(VerticalAlignment::center, 0,
                       {text("v" + state.version, MacBrand::mono(11, 400), MacBrand::muted), spacer(),
                        limeButton("settings.done", "完成", 32, true, fire(state.onCloseSettings))});
  // Title and footer stay outside the scroll view, so "完成" remains in reach however long the form
  // gets within the fixed 520 × 620 sheet.
  View body = vstack(HorizontalAlignment::leading, 18,
                     {text("设置", MacBrand::display(22, 700), MacBrand::paper),
                      frame(scrollView("settings.form", vstack(HorizontalAlignment::leading, 16, {picture, network, wake})),
                            {.maxWidth = kInfinity, .maxHeight = kInfinity}),
                      footer});
  return frame(padding(body, Insets::all(24)), {.width = 520, .height = 620});
}

// Puts the window together from back to front: background, sidebar with the scrolling page, then
// the open sheets. The order of the layers matters, because a sheet must come after what it dims
// and blocks.
View launcherWindow(LauncherWindowViewState& state, Frame& frame) {
  View heading = text("去控制另一台设备", MacBrand::display(30, 700), MacBrand::paper, {.tracking = -0.8f});
  View mainColumn = vstack(HorizontalAlignment::leading, 26, {heading, connectBar(state), devicesSection(state)});
  // At a window width of 1120, less 236 for the sidebar, 72 for the side margins, 28 for the gap
  // and 300 for the panel, the main column gets 484. That fits two 220-wide cards with their 16
  // gap (456) but not three (692).
  View area = padding(hstack(VerticalAlignment::top, 28, {mainColumn, thisMacPanel(state)}), Insets{40, 36, 32, 36});
  std::vector<View> layers{fill(Shape::rectangle(), MacBrand::ink),
                           hstack(VerticalAlignment::top, 0, {sidebar(state), scrollView("launcher.main", area)})};
  // The prompt needs no cancel wrapper here, since its code field handles Escape; the settings
  // sheet has no such field and gets one below.
  if (state.prompt) layers.push_back(accessCodeSheet(*state.prompt));
  // Escape closes the settings sheet (once no menu or field in it has the key), as "完成" does.
  if (state.settings) layers.push_back(cancelAction(sheet("##settings", launcherSettings(state)), fire(state.onCloseSettings)));
  (void)frame;
  // The cancel action is wrapped around the whole window only while a stored code is being read,
  // so at other times Escape has no effect at this level.
  View window = zstack(Alignment::center(), layers);
  // Escape gives up a connect that waits for the keyring's answer.
  if (state.model.readingStoredCode) window = cancelAction(window, fire(state.onStopReadingStoredCode));
  return window;
}

// Takes a fresh snapshot of the controller and wires its actions. The callbacks capture the
// controller's pointer and not the local state, so the result can be returned or moved before
// views are built from it. Nothing here follows later changes: a new snapshot is needed to show
// them.
LauncherWindowViewState launcherWindowState(LauncherController& controller) {
  LauncherWindowViewState state;
  state.model = controller.viewState();
  // Both pointers are borrowed from the controller and are set only while the matching flag says
  // the sheet is up. Once a sheet closes, this snapshot must not be used to reach its model.
  state.prompt = state.model.pending ? controller.accessCodePrompt() : nullptr;
  state.settings = state.model.showSettings ? controller.settings() : nullptr;
  if (state.settings) {
    // Seeds the editable copies from the stored settings; without this the two fields would open
    // blank and the first keystroke would overwrite the saved text.
    state.relayText = state.settings->values().customRelay;
    state.relaySecretText = state.settings->values().customRelaySecret;
  }
  state.version = std::string(KelvarinProtocol::version);
  LauncherController* owner = &controller;
  // A card's action on the saved entry the card shows (looked up when it fires: the list may have changed).
  const auto onEntry = [owner](void (LauncherController::*action)(const SavedHostEntry&)) {
    return [owner, action](const std::string& id) {
      for (const auto& saved : owner->recentHosts()) {
        if (saved.id() != id) continue;
        // The action gets a copy because it may change the controller's list, which would leave a
        // reference to the element dangling. Returning right after it matters for the same reason:
        // the loop's iterators may no longer be valid. An id that is no longer in the list does
        // nothing.
        const SavedHostEntry entry = saved;
        (owner->*action)(entry);
        return;
      }
    };
  };
  state.onInputEdited = [owner](const std::string& edited) { owner->setInput(edited); };
  state.formatInput = [](std::string_view text) { return LauncherController::format(text); };
  state.onStart = [owner] { owner->start(); };
  state.onOpenSettings = [owner] { owner->openSettings(); };
  state.onCloseSettings = [owner] { owner->closeSettings(); };
  state.onConnect = onEntry(&LauncherController::connect);
  state.onConnectWithNewCode = onEntry(&LauncherController::connectWithNewCode);
  state.onForget = onEntry(&LauncherController::forget);
  // `wake` is overloaded; the parameter type of `onEntry` picks the version that takes a saved
  // entry.
  state.onWake = onEntry(&LauncherController::wake);
  state.onToggleReveal = [owner] { owner->toggleRevealLocalCode(); };
  state.onStopReadingStoredCode = [owner] { owner->stopReadingStoredCode(); };
  return state;
}

}  // namespace kelvarin::launcher
