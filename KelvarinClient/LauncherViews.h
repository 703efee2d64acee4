#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinClient/LauncherController.h"
#include "KelvarinCore/UIView.h"

// The launcher window's views, drawn from the launcher controller's model: the texts, lists and enable rules
// are the controller's (and its sheets' models'), read afresh for every frame; the views decide nothing, lay
// the model out in the brand's look and hand the user's actions to the controller.
namespace kelvarin::launcher {

// The launcher window's size in points, and the least it may be made.
inline constexpr int kWindowWidth = 1120;
inline constexpr int kWindowHeight = 720;
inline constexpr int kMinimumWidth = 980;
inline constexpr int kMinimumHeight = 640;

// What one frame of the launcher window draws: the controller's model as it is now, the open sheets'
// models, and the controller's actions. The window itself keeps only the keyboard focus request and the
// text of the fields being edited, each edit going to the model at once.
struct LauncherWindowViewState {
  LauncherViewState model;
  AccessCodePrompt* prompt = nullptr;         // the access-code sheet's model, while it is up
  LauncherSettingsModel* settings = nullptr;  // the settings sheet's model, while it is up
  std::string version;                        // shown in the settings sheet's footer
  bool inputFocus = false;                    // the device-code field takes the keyboard at the next frame
  // The settings sheet's relay fields, as this frame edits them (from the sheet's model).
  std::string relayText;
  std::string relaySecretText;

  std::function<void(const std::string& edited)> onInputEdited;  // the owner stores format(edited)
  // The owner's formatting, applied while the field is edited so the typed digits show grouped at once.
  std::function<std::string(std::string_view)> formatInput;
  std::function<void()> onStart;
  std::function<void()> onOpenSettings;
  std::function<void()> onCloseSettings;
  std::function<void(const std::string& id)> onConnect;
  std::function<void(const std::string& id)> onWake;
  std::function<void(const std::string& id)> onConnectWithNewCode;
  std::function<void(const std::string& id)> onForget;
  std::function<void()> onToggleReveal;
  std::function<void()> onStopReadingStoredCode;
};

// The state of the next frame of `controller`'s window: its model now, with the actions bound to it (the
// focus request is the owner's).
LauncherWindowViewState launcherWindowState(LauncherController& controller);

// The whole window, with a sheet over it when one is up.
ui::View launcherWindow(LauncherWindowViewState& state, ui::Frame& frame);
// The access-code prompt of `prompt` (its title, code and rules): alone, and as a sheet over a window (the
// launcher's, or a session's after a refused code). `prompt` must outlive the frame's actions.
ui::View accessCodePrompt(AccessCodePrompt& prompt);
ui::View accessCodeSheet(AccessCodePrompt& prompt);
// The settings sheet's content over `state.settings`.
ui::View launcherSettings(LauncherWindowViewState& state);

// The brand's controls, shared with the session window's sheets.
// A card: a rounded fill, with a hairline outline unless `outline` is false, around padded content.
ui::View card(ui::View content, BrandColor fillColor, float radius, float inset, bool outline = true);
// The primary button: lime with ink text; raised with muted text while disabled.
ui::View limeButton(const std::string& id, const std::string& label, float height, bool enabled,
                    std::function<void()> action);
// The quiet button: raised fill, soft text, or the tint colour on a faint tinted fill.
ui::View quietButton(const std::string& id, const std::string& label, std::optional<BrandColor> tint,
                     std::function<void()> action, const std::string& help = {});

}  // namespace kelvarin::launcher
