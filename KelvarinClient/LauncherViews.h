#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinCore/UIView.h"

// The launcher window's views, drawn from plain state: what the launcher's controller computed (texts,
// flags, lists) and the actions its controls fire. The views decide nothing; they lay the state out in the
// brand's look and report the user's actions.
namespace kelvarin::launcher {

// The launcher window's size in points, and the least it may be made.
inline constexpr int kWindowWidth = 1120;
inline constexpr int kWindowHeight = 720;
inline constexpr int kMinimumWidth = 980;
inline constexpr int kMinimumHeight = 640;

struct LauncherCardViewState {
  std::string id;
  std::string title;                      // the dotted device code
  std::string subtitle = "跨网络";
  std::optional<std::string> wakeHelp;    // present: the wake button, with this tooltip
};

struct LauncherPromptViewState {
  std::string title;
  std::string subtitle;
  std::string code;      // the secure field's content
  bool focus = true;     // the field takes the keyboard when shown
  std::function<void(const std::string& trimmedCode)> onConnect;
  std::function<void()> onCancel;
};

struct LauncherSettingsViewState {
  std::string codecPref = "auto";
  int fps = 60;
  int bitrateMbps = 20;
  bool text444 = false;
  bool hdr = false;
  bool localCursor = true;
  bool audio = true;
  bool viewOnly = false;
  std::string customRelay;
  std::string customRelaySecret;
  std::string wolMAC;
  std::optional<std::string> wolFeedback;
  std::string version;
  // Each change is stored at once by the owner.
  std::function<void(const LauncherSettingsViewState&)> onChange;
  std::function<void()> onSendWake;
  std::function<void()> onDone;
};

struct LauncherWindowViewState {
  std::string input;  // the device-code field, as last formatted
  bool inputFocus = false;
  bool connectEnabled = false;
  bool showsRelayWarning = false;
  std::vector<LauncherCardViewState> devices;  // empty: the empty-state card
  std::optional<std::string> feedback;
  bool localRunning = false;
  std::optional<std::string> localDeviceCode;      // dotted
  std::optional<std::string> localAccessCodeText;  // in clear, or bullets
  bool revealLocalCode = false;
  std::optional<LauncherPromptViewState> prompt;      // the access-code sheet
  std::optional<LauncherSettingsViewState> settings;  // the settings sheet

  std::function<void(const std::string& edited)> onInputEdited;  // the owner stores format(edited)
  // The owner's formatting, applied while the field is edited so the typed digits show grouped at once.
  std::function<std::string(std::string_view)> formatInput;
  std::function<void()> onStart;
  std::function<void()> onOpenSettings;
  std::function<void(const std::string& id)> onConnect;
  std::function<void(const std::string& id)> onWake;
  std::function<void(const std::string& id)> onConnectWithNewCode;
  std::function<void(const std::string& id)> onForget;
  std::function<void()> onToggleReveal;
};

// The whole window, with a sheet over it when one is up.
ui::View launcherWindow(LauncherWindowViewState& state, ui::Frame& frame);
// The sheets alone (previews and tests).
ui::View accessCodePrompt(LauncherPromptViewState& state);
// The access-code prompt as a sheet over a window (the launcher's, or a session's after a refused code).
ui::View accessCodeSheet(LauncherPromptViewState& state);
ui::View launcherSettings(LauncherSettingsViewState& state);

// The brand's controls, shared with the session window's sheets.
// A card: a rounded fill, with a hairline outline unless `outline` is false, around padded content.
ui::View card(ui::View content, BrandColor fillColor, float radius, float inset, bool outline = true);
// The primary button: lime with ink text; raised with muted text while disabled.
ui::View limeButton(const std::string& id, const std::string& label, float height, bool enabled,
                    std::function<void()> action);
// The quiet button: raised fill, soft text, or the tint colour on a faint tinted fill.
ui::View quietButton(const std::string& id, const std::string& label, std::optional<BrandColor> tint,
                     std::function<void()> action, const std::string& help = {});

// The prompt's confirm: the code without leading and trailing whitespace, passed on when not empty.
bool submitAccessCode(LauncherPromptViewState& state);
// "发送" needs at least 12 characters once surrounding whitespace is removed (separators count).
bool canSendWake(const std::string& mac);
// Hidden: one bullet per character, at least six.
std::string bulletsFor(const std::string& code);

}  // namespace kelvarin::launcher
