#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinClient/AccessCodeStore.h"
#include "KelvarinClient/ClientOptions.h"
#include "KelvarinClient/LocalHostInfo.h"
#include "KelvarinClient/SavedHostsStore.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/TaskScheduler.h"
#include "KelvarinPlatform/WallClock.h"

namespace kelvarin {

// The launcher's stored preferences, with the keys and defaults the settings sheet and the launcher
// share.
struct LauncherSettings {
  static constexpr std::string_view codecKey = "launcher.codec";
  static constexpr std::string_view text444Key = "launcher.text444";
  static constexpr std::string_view hdrKey = "launcher.hdr";
  static constexpr std::string_view fpsKey = "launcher.fps";
  static constexpr std::string_view bitrateKey = "launcher.bitrateMbps";
  static constexpr std::string_view audioKey = "launcher.audio";
  static constexpr std::string_view localCursorKey = "launcher.localCursor";
  static constexpr std::string_view viewOnlyKey = "launcher.viewOnly";
  static constexpr std::string_view customRelayKey = "launcher.customRelay";
  static constexpr std::string_view customRelaySecretKey = "launcher.customRelaySecret";

  std::string codecPref = "auto";
  bool text444 = false;
  bool hdr = false;
  std::int64_t fps = 60;
  std::int64_t bitrateMbps = 20;
  bool audio = true;
  bool localCursor = true;
  bool viewOnly = false;
  std::string customRelay;
  std::string customRelaySecret;

  bool operator==(const LauncherSettings&) const = default;

  static LauncherSettings load(const PreferencesFile& preferences);
};

// Where Wake-on-LAN packets go: the limited broadcast on port 9, unless a test points it elsewhere.
struct WakeDestination {
  std::string broadcastHost = "255.255.255.255";
  std::uint16_t port = 9;
};

// The settings sheet: every change is stored at once; the Wake-on-LAN field lives only while the sheet
// is open. Main thread.
class LauncherSettingsModel {
 public:
  struct Choice {
    std::string value;  // the stored raw text, or the number in decimal
    std::string label;
  };
  static const std::vector<Choice>& codecChoices();
  static const std::vector<Choice>& frameRateChoices();
  static const std::vector<Choice>& bitrateChoices();
  static constexpr std::size_t minWakeFieldLength = 12;

  LauncherSettingsModel(PreferencesFile& preferences, WakeDestination wake);

  const LauncherSettings& values() const { return values_; }
  void setCodecPref(const std::string& raw);
  void setFPS(std::int64_t fps);
  void setBitrateMbps(std::int64_t mbps);
  void setText444(bool on);
  void setHDR(bool on);
  void setLocalCursor(bool on);
  void setAudio(bool on);
  void setViewOnly(bool on);
  void setCustomRelay(const std::string& text);
  void setCustomRelaySecret(const std::string& text);
  // HDR streams are always 4:2:0: the 4:4:4 toggle is off limits while HDR is on (its value is kept).
  bool isText444Enabled() const { return !values_.hdr; }

  std::string wolMAC;
  std::optional<std::string> wolFeedback;
  // After every change of a setting or of the Wake-on-LAN feedback.
  std::function<void()> onChange;
  // At least twelve characters once the white space (not line breaks) around it is removed.
  bool canSendWake() const;
  // Sends the magic packet for the field as typed: "已发送", or "失败：" with the reason.
  void sendWake();

 private:
  // Sets one setting here and in the preferences file.
  template <class T>
  void store(T LauncherSettings::*member, std::string_view key, const T& value);

  PreferencesFile& preferences_;
  WakeDestination wake_;
  LauncherSettings values_;
};

// The access-code sheet: collects a code, trimmed, for the pending connection. Main thread.
class AccessCodePrompt {
 public:
  // `keepsCode`: a code the host accepts is kept for the next time, and the sheet may say so.
  AccessCodePrompt(std::string title, std::string subtitle, bool keepsCode,
                   std::function<void(const std::string&)> onConnect, std::function<void()> onCancel);

  const std::string& title() const { return title_; }
  const std::string& subtitle() const { return subtitle_; }
  bool keepsCode() const { return keepsCode_; }
  // The secure field's text.
  std::string code;
  // The field takes the keyboard focus as soon as the sheet is shown.
  bool focused = true;

  // The connect button: enabled when the code is not only white space (line breaks aside).
  bool canSubmit() const;
  // Return or the connect button: the code without white space or line breaks around it, when any is left.
  void submit();
  // Escape or the cancel button.
  void cancel();

 private:
  std::string title_;
  std::string subtitle_;
  bool keepsCode_;
  std::function<void(const std::string&)> onConnect_;
  std::function<void()> onCancel_;
};

// A connection that waits for its access code.
struct PendingConnect {
  std::string id;  // fresh for every request
  std::string title;
  std::string subtitle;
  SavedHostEntry entry;
  bool operator==(const PendingConnect&) const = default;
};

// The relay the launcher connects through.
struct LauncherRelayEndpoint {
  std::string url;
  std::optional<std::string> secret;
  bool operator==(const LauncherRelayEndpoint&) const = default;
};

// An access code to remember for a host once that host has accepted it.
struct AccessCodeToSave {
  std::string account;
  std::string code;
  // Read from the keyring, where it is kept already (not typed into the prompt).
  bool kept = false;
  bool operator==(const AccessCodeToSave&) const = default;
};

// One device card.
struct LauncherDeviceCardState {
  SavedHostEntry entry;
  std::string title;     // the dotted device code
  std::string subtitle;  // "跨网络"
  bool showsWake = false;
  std::string wakeHelp;  // "发送局域网开机信号（<MAC>）"
};

// Everything the launcher window shows, as plain values: the views draw it (with the open sheets' models)
// and call the controller's actions.
struct LauncherViewState {
  std::string input;
  std::optional<std::string> target;
  bool connectEnabled = false;
  // A valid code but no relay: "还没有中继服务器：在“设置”里填写" under the field.
  bool showsRelayWarning = false;
  std::vector<LauncherDeviceCardState> devices;  // empty: the empty-state card
  std::optional<std::string> feedback;

  LocalHostInfo local;
  std::string localStatusText;                   // "这台电脑可被连接" / "这台电脑未开放"
  std::optional<std::string> localDeviceCode;    // dotted
  std::optional<std::string> localAccessCodeText;  // in clear, or bullets (at least six)
  bool revealLocalCode = false;
  std::string revealButtonTitle;                 // "隐藏" / "显示"
  std::string localFooterText;

  std::optional<PendingConnect> pending;  // present: the access-code sheet is up
  bool showSettings = false;              // the settings sheet is up
  bool readingStoredCode = false;         // a connect waits for the keyring's answer (Escape gives up)
};

class LauncherController;

// The launcher's window. The views implement it: they draw `LauncherViewState`, show the access-code
// sheet while `pending` is present and the settings sheet while `showSettings` is set, and call the
// controller's actions. Main thread.
class LauncherPresenter {
 public:
  virtual ~LauncherPresenter() = default;
  // Opens the window for `controller` (1120 × 720, centred) with its first state.
  virtual void show(LauncherController& controller, const LauncherViewState& state) = 0;
  // The state changed.
  virtual void update(const LauncherViewState& state) = 0;
  // Closes the window (a session starts); the presenter must not call the controller afterwards.
  virtual void hide() = 0;
};

// The launcher's state and its path from the typed device code to a started session: reading the
// field, choosing the relay, the saved entry, the stored code or the prompt, the options from the
// stored settings, remembering the host; the device cards' wake, forget and new-code actions; the
// 5 s refresh of this machine's host status while shown. Main thread.
class LauncherController {
 public:
  static constexpr std::uint16_t relayControlPort = 9500;
  static constexpr std::uint16_t relayMediaPort = 9501;
  static constexpr std::uint16_t relayServerPort = 9502;
  static constexpr std::int64_t maxBitrateMbps = 1000;
  static constexpr auto localRefreshInterval = std::chrono::seconds(5);

  struct Environment {
    PreferencesFile* preferences = nullptr;
    RecentHostsStore* recentHosts = nullptr;
    AccessCodeStore* accessCodes = nullptr;
    std::function<LocalHostInfo()> loadLocalHost;
    const platform::WallClock* wallClock = nullptr;
    TaskScheduler* scheduler = nullptr;
    std::shared_ptr<SerialQueue> mainQueue;
    std::shared_ptr<LauncherPresenter> presenter;
    WakeDestination wake;
  };
  // Starts a session; the code is stored once the host has accepted it.
  using ConnectCallback = std::function<void(const ClientOptions& options, const AccessCodeToSave& code)>;

  LauncherController(Environment environment, ConnectCallback onConnect);
  ~LauncherController();
  LauncherController(const LauncherController&) = delete;
  LauncherController& operator=(const LauncherController&) = delete;

  // MARK: The window
  void show();
  void hide();
  // The user closed the window.
  void windowDidClose();
  std::function<void()> onWindowClosed;

  // MARK: State
  LauncherViewState viewState() const;
  const std::string& input() const { return input_; }
  const std::vector<SavedHostEntry>& recentHosts() const { return recentHosts_; }
  const LocalHostInfo& local() const { return local_; }
  const std::optional<PendingConnect>& pending() const { return pending_; }
  bool showSettings() const { return showSettings_; }
  const std::optional<std::string>& feedback() const { return feedback_; }
  std::optional<std::string> target() const { return parseTarget(input_); }
  std::optional<LauncherRelayEndpoint> relayEndpoint() const;
  // The open sheets' models (null while closed).
  AccessCodePrompt* accessCodePrompt() { return prompt_.get(); }
  LauncherSettingsModel* settings() { return settings_.get(); }

  // MARK: Actions
  // Every edit of the device-code field.
  void setInput(const std::string& typed);
  // The connect button and Return in the field.
  void start();
  // Reads the stored code, off this thread (the keyring may ask the user first), then starts the session
  // with it or asks for one. Only the latest connect is answered, and only while the launcher waits for
  // it: another connect, Escape, the settings sheet, forgetting the device or closing the window moves on.
  void connect(const SavedHostEntry& entry);
  // Escape while a connect waits for the keyring: its answer, when it comes, is ignored.
  void stopReadingStoredCode();
  // `kept`: the code came from the keyring.
  void launch(const SavedHostEntry& entry, const std::string& accessCode, bool kept = false);
  void wake(const std::string& mac, const std::string& label);
  // A card's "唤醒": the entry's MAC address, reported by its label.
  void wake(const SavedHostEntry& entry);
  // The card's "用新的访问码连接" and "忘记这台设备".
  void connectWithNewCode(const SavedHostEntry& entry);
  void forget(const SavedHostEntry& entry);
  void openSettings();
  void closeSettings();
  void toggleRevealLocalCode();
  void refreshLocalHost();

  // MARK: Pure rules
  // The device-code field's text after an edit: numerals grouped by three (at most nine), unless it
  // holds anything but numerals, spaces and hyphens.
  static std::string format(std::string_view text);
  // The device code in the field ("ddd-ddd-ddd"), or none.
  static std::optional<std::string> parseTarget(std::string_view input);
  // Nine numerals as "ddd·ddd·ddd"; any other text unchanged.
  static std::string dotted(std::string_view code);
  static std::optional<LauncherRelayEndpoint> relayEndpoint(const LauncherSettings& settings,
                                                            const LocalHostInfo& local);
  // The options a session starts with for `entry`, from the stored settings.
  static ClientOptions options(const SavedHostEntry& entry, const std::string& accessCode,
                               const LauncherSettings& settings);

 private:
  void publish();
  void reloadRecentHosts();
  double now() const;
  // The access-code sheet for `entry`.
  void ask(const SavedHostEntry& entry);

  Environment environment_;
  ConnectCallback onConnect_;
  std::string input_;
  std::vector<SavedHostEntry> recentHosts_;
  LocalHostInfo local_;
  std::optional<PendingConnect> pending_;
  // The connect whose stored code is being read: its request id and the device's account.
  struct StoredCodeRead {
    std::string id;
    std::string account;
  };
  std::optional<StoredCodeRead> reading_;
  bool showSettings_ = false;
  bool revealLocalCode_ = false;
  std::optional<std::string> feedback_;
  std::unique_ptr<AccessCodePrompt> prompt_;
  std::unique_ptr<AccessCodePrompt> closedPrompt_;
  std::unique_ptr<LauncherSettingsModel> settings_;
  bool shown_ = false;
  SchedulerTask refresh_;
  // Answers from the access-code store check it: they may come after the launcher has gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvarin
