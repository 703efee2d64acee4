#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinClient/ClientServices.h"
#include "KelvarinCore/PipelineDiagnosticsSnapshot.h"
#include "KelvarinPlatform/TaskScheduler.h"
#include "KelvarinProtocol/AccessMode.h"
#include "KelvarinProtocol/DisplayDescriptor.h"
#include "KelvarinProtocol/ShareableWindowInfo.h"
#include "KelvarinProtocol/SystemCommand.h"
#include "KelvarinProtocol/TransportPath.h"
#include "KelvarinProtocol/VideoCodec.h"
#include "KelvarinProtocol/VideoColorMode.h"
#include "KelvarinProtocol/VideoDynamicRange.h"

namespace kelvarin {

// A session's connection phase as the HUD shows it.
struct ClientSessionPhase {
  enum class Case { connecting, authenticating, awaitingApproval, live, reconnecting, failed };

  Case kind = Case::connecting;
  int attempt = 0;          // reconnecting only
  int retryInSeconds = 0;   // reconnecting only
  // Shown to the user. Failed: why the session cannot go on. Reconnecting: why the attempt that just
  // ended never got through (empty when it had been up and dropped).
  std::string reason;

  static ClientSessionPhase connecting() { return {Case::connecting}; }
  static ClientSessionPhase authenticating() { return {Case::authenticating}; }
  static ClientSessionPhase awaitingApproval() { return {Case::awaitingApproval}; }
  static ClientSessionPhase live() { return {Case::live}; }
  static ClientSessionPhase reconnecting(int attempt, int retryInSeconds, std::string reason = {}) {
    return {Case::reconnecting, attempt, retryInSeconds, std::move(reason)};
  }
  static ClientSessionPhase failed(std::string reason) { return {Case::failed, 0, 0, std::move(reason)}; }

  // The same case with the same associated values.
  bool operator==(const ClientSessionPhase& other) const;
};

std::string toString(const ClientSessionPhase& phase);

// The access-code sheet over the session window, asked for when the host refused the code or asked for
// one the session did not have.
struct AccessCodeRequest {
  std::string title;
  std::string subtitle;
  // A code the host accepts is kept for the next time (there is a keyring to keep it in).
  bool keepsCode = false;
  bool operator==(const AccessCodeRequest&) const = default;
};

// The observable model behind the HUD over a session's video. The session writes it, the HUD views
// read it and redraw on every change, and report the user's actions through the callbacks the
// session installs. Main thread only.
class ClientHUDState : public std::enable_shared_from_this<ClientHUDState> {
 public:
  static constexpr std::chrono::microseconds toastDuration{2'600'000};

  // One observable property: every assignment tells the state's observers first.
  template <class T>
  class Property {
   public:
    Property(ClientHUDState& owner, T initial) : owner_(owner), value_(std::move(initial)) {}
    Property(const Property&) = delete;
    Property& operator=(const Property&) = delete;

    Property& operator=(T value) {
      owner_.willChange();
      value_ = std::move(value);
      return *this;
    }
    const T& get() const { return value_; }
    const T& operator()() const { return value_; }
    operator const T&() const { return value_; }  // NOLINT(google-explicit-constructor)

   private:
    ClientHUDState& owner_;
    T value_;
  };

  // `mainQueue` and `scheduler` time the toast.
  static std::shared_ptr<ClientHUDState> create(std::shared_ptr<SerialQueue> mainQueue, TaskScheduler& scheduler);

  ClientHUDState(const ClientHUDState&) = delete;
  ClientHUDState& operator=(const ClientHUDState&) = delete;

  Property<ClientSessionPhase> phase{*this, ClientSessionPhase::connecting()};
  Property<std::string> hostTitle{*this, ""};
  Property<bool> isEncrypted{*this, false};
  Property<AccessMode> accessMode{*this, AccessMode::fullControl};
  Property<TransportPath> transportPath{*this, TransportPath::directUDP};
  Property<VideoCodec> activeCodec{*this, VideoCodec::h264};
  Property<VideoColorMode> colorMode{*this, VideoColorMode::yuv420};
  Property<VideoDynamicRange> dynamicRange{*this, VideoDynamicRange::sdr8};
  Property<int> targetFPS{*this, 60};
  Property<int> activeViewerCount{*this, 1};
  Property<bool> usingSoftwareDecoder{*this, false};
  Property<std::vector<DisplayDescriptor>> displays{*this, {}};
  Property<std::uint32_t> activeDisplayID{*this, 0};
  Property<bool> virtualDisplayActive{*this, false};
  Property<std::optional<std::uint32_t>> virtualDisplayID{*this, std::nullopt};
  Property<bool> privacyScreenEnabled{*this, false};
  Property<bool> localCursorEnabled{*this, true};
  Property<bool> relativePointerMode{*this, false};
  Property<bool> captureSystemHotkeys{*this, false};
  Property<bool> isAudioMuted{*this, false};
  Property<bool> clipboardAutoSync{*this, true};
  Property<bool> hudVisible{*this, true};
  Property<bool> showDiagnostics{*this, false};
  Property<bool> showFileDrawer{*this, false};
  Property<bool> isDragHoveringFile{*this, false};
  Property<std::vector<std::string>> connectedGamepads{*this, {}};
  Property<std::optional<std::string>> statusToast{*this, std::nullopt};
  // The live figures, each absent while nothing recent measures it (before the first second is counted, while
  // not connected, and for the delay while no frame came in the last second): the HUD then shows a dash, never
  // a figure that is no longer true.
  Property<std::optional<double>> fps{*this, std::nullopt};
  Property<std::optional<double>> rttMillis{*this, std::nullopt};
  Property<std::optional<double>> e2eMillis{*this, std::nullopt};
  Property<double> decodeMillis{*this, 0};
  Property<std::optional<double>> bitrateMbps{*this, std::nullopt};
  Property<std::optional<double>> lossPercent{*this, std::nullopt};
  Property<std::uint64_t> fecRecovered{*this, 0};
  Property<PipelineDiagnosticsSnapshot> diagnostics{*this, PipelineDiagnosticsSnapshot{}};
  Property<bool> isMicEnabled{*this, false};
  Property<std::vector<ShareableWindowInfo>> shareableWindows{*this, {}};
  Property<std::optional<std::uint32_t>> activeSharedWindowID{*this, std::nullopt};
  Property<std::vector<ClientFileTransferManagerService::TransferItem>> transfers{*this, {}};
  // The top bar is in use: one of its menus is open or the pointer rests on it. The HUD writes it; the bar
  // does not hide while it is set.
  Property<bool> topBarInUse{*this, false};
  // Where received files go, as the drawer names it ("~" for the home folder).
  Property<std::string> downloadFolder{*this, "~/Downloads/Kelvarin"};
  // The host said it can send 10-bit HDR10.
  Property<bool> hostOffersHDR10{*this, false};
  // While present the access-code sheet is up; cancelling it clears this.
  Property<std::optional<AccessCodeRequest>> accessCodeRequest{*this, std::nullopt};

  // The user's actions, installed by the session; a view does nothing when one is absent.
  std::function<void(std::uint32_t displayID)> onSwitchDisplay;
  std::function<void(int width, int height, bool hiDPI)> onCreateVirtualDisplay;
  std::function<void()> onDestroyVirtualDisplay;
  std::function<void()> onMatchClientResolution;
  std::function<void()> onRestoreHostResolution;
  std::function<void()> onRequestWindowList;
  std::function<void(std::optional<std::uint32_t> windowID)> onSelectShareWindow;
  std::function<void()> onTogglePrivacyScreen;
  std::function<void()> onToggleColorMode;
  std::function<void()> onToggleHDR10;
  std::function<void()> onToggle120Hz;
  std::function<void()> onToggleLocalCursor;
  std::function<void()> onToggleRelativePointer;
  std::function<void()> onToggleSystemHotkeys;
  std::function<void()> onToggleAudioMute;
  std::function<void()> onToggleMic;
  std::function<void()> onRemotePrintPDF;
  std::function<void(bool enabled)> onToggleClipboardAuto;
  std::function<void()> onPushClipboardNow;
  std::function<void(SystemCommandAction action)> onSendSystemCommand;
  std::function<void()> onForceKeyframe;
  std::function<void()> onPickFilesToSend;
  std::function<void(const std::string& transferID)> onCancelTransfer;
  std::function<void()> onClearCompletedTransfers;
  std::function<void()> onOpenDownloadsFolder;
  std::function<void()> onToggleFullscreen;
  std::function<void()> onRetryNow;
  // The access-code sheet's confirm: connect again with this code (trimmed, not empty).
  std::function<void(const std::string& code)> onRetryWithAccessCode;
  std::function<void()> onDisconnect;
  // The HUD's: the top bar has just stopped being used (the time until it hides counts from here).
  std::function<void()> onTopBarIdle;

  // Called before any property changes (the views' will-change publisher).
  std::function<void()> objectWillChange;

  // Shows a transient status line for 2.6 s, unless a newer one replaces it; the same text shown again while
  // it stands keeps its first time. One timer serves every toast, however many come.
  void showToast(const std::string& text);
  // Transfers still pending or transferring.
  int activeTransferCount() const;

 private:
  struct Private {};

 public:
  ClientHUDState(Private, std::shared_ptr<SerialQueue> mainQueue, TaskScheduler& scheduler);

 private:
  void willChange() {
    if (objectWillChange) objectWillChange();
  }

  // Clears the toast once its time is up, or waits on for a newer one's.
  void armToastTimer(std::uint64_t delayMicros);

  std::shared_ptr<SerialQueue> mainQueue_;
  TaskScheduler& scheduler_;
  std::uint64_t toastDeadlineMicros_ = 0;
  SchedulerTask toastTimer_;  // none while no toast stands
};

}  // namespace kelvarin
