#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KelvarinCore/TransferItem.h"
#include "KelvarinProtocol/AccessMode.h"
#include "KelvarinProtocol/TransportPath.h"
#include "KelvarinProtocol/VideoCodec.h"
#include "KelvarinProtocol/VideoColorMode.h"
#include "KelvarinProtocol/VideoDynamicRange.h"

namespace kelvarin {

namespace platform {
class InputSink;
class ScreenSource;
}  // namespace platform
struct HostServices;

// One admitted controller as the control window lists it.
struct ViewerSummary {
  std::string id;
  std::string name;
  std::string remote;
  AccessMode accessMode = AccessMode::viewOnly;
  TransportPath transportPath = TransportPath::directUDP;
  bool rendersLocalCursor = false;

  bool operator==(const ViewerSummary&) const = default;
};

// What the host's windows show. Written by the agent and by the switches, read by the views.
struct HostUIFields {
  bool isListening = false;
  std::string bindAddress = "127.0.0.1";
  std::optional<std::string> primaryMAC;
  std::uint16_t controlPort = 9500;
  std::uint16_t mediaPort = 9501;
  std::string accessCode;
  bool requiresAccessCode = true;
  std::optional<std::string> deviceID;
  std::optional<std::string> relayStatus;
  bool hasScreenRecording = false;
  bool hasAccessibility = false;
  bool defaultViewOnly = false;
  bool requireConfirmation = false;
  bool audioEnabled = true;
  bool clipboardSyncEnabled = true;
  bool privacyScreenEnabled = false;
  bool virtualDisplayActive = false;
  bool launchAtLoginInstalled = false;
  bool launchDaemonInstalled = false;
  std::vector<ViewerSummary> viewers;
  VideoCodec activeCodec = VideoCodec::h264;
  VideoColorMode activeColorMode = VideoColorMode::yuv420;
  VideoDynamicRange activeDynamicRange = VideoDynamicRange::sdr8;
  std::int64_t activeFrameRate = 60;
  std::string statsSummary = "Idle";
  std::vector<TransferItem> transfers;
};

// The one object through which the agent and the host's windows talk. Main thread only: every write
// bumps `version()`, and a window redraws when the version it drew differs from the current one.
class HostUIState {
 public:
  // Where the facts the windows show about this machine come from; each is asked at construction and
  // again by refreshPermissions(). An absent probe answers false (or no address).
  struct Probes {
    std::function<bool()> screenCapture;         // the screen can be read
    std::function<bool()> inputInjection;        // input can be posted (XTest present)
    std::function<bool()> launchAtLoginInstalled;
    std::function<bool()> launchDaemonInstalled;
    std::function<std::optional<std::string>()> primaryMAC;
  };

  explicit HostUIState(Probes probes = {});

  // The machine's answers: the screen can be read, the X server has XTest, the login agent's and the
  // pre-login service's units exist, the primary hardware address. The ports and services must outlive
  // the state.
  static Probes systemProbes(platform::ScreenSource& screen, platform::InputSink& input, const HostServices& services,
                             std::function<std::optional<std::string>()> primaryMAC);

  const HostUIFields& fields() const { return fields_; }
  std::uint64_t version() const { return version_; }

  // Writes one field; always counts as a change, even with an equal value.
  template <typename T, typename V>
  void write(T HostUIFields::*field, V&& value) {
    fields_.*field = std::forward<V>(value);
    ++version_;
  }

  // Re-reads the screen, input, login-agent, pre-login-service and network facts, in that order.
  void refreshPermissions();

  // Set by the agent in one step; a control whose callback is empty does nothing.
  std::function<void()> onRefreshAccessCode;
  std::function<void(const std::string& viewerID)> onDisconnectViewer;
  std::function<void()> onDisconnectAllViewers;
  std::function<void(const std::string& viewerID, AccessMode)> onSetViewerAccess;
  std::function<void(bool)> onToggleViewOnly;
  std::function<void(bool)> onToggleRequireConfirmation;
  std::function<void(bool)> onToggleAudio;
  std::function<void(bool)> onToggleClipboard;
  std::function<void(bool)> onTogglePrivacyScreen;
  std::function<void(bool)> onToggleVirtualDisplay;
  std::function<void(bool)> onToggleLaunchAtLogin;
  std::function<void()> onOpenPermissionsWizard;
  std::function<void()> onOpenDownloadsFolder;
  std::function<void()> onQuit;
  std::function<void()> onOpenController;

 private:
  Probes probes_;
  HostUIFields fields_;
  std::uint64_t version_ = 0;
};

}  // namespace kelvarin
