#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/TrayIcon.h"

namespace kelvarin::platform {

class X11Connection;
class ReadinessWatch;

// The tray icon on X11, on a connection of its own whose events are read on the main queue. Docked with
// the system tray protocol (XEmbed) when a tray owns `_NET_SYSTEM_TRAY_S<screen>`; otherwise a 32 × 32
// undecorated window above the others in the top right corner of the primary monitor, which moves into
// the tray as soon as one announces itself, and comes back when the tray goes away.
class X11TrayIcon final : public TrayIcon {
 public:
  static constexpr int standaloneSize = 32;
  static constexpr int standaloneMargin = 8;
  // What the icon asks a tray for before the tray sizes it.
  static constexpr int preferredTraySize = 22;
  static constexpr std::chrono::milliseconds standaloneMapRetryInterval{500};
  static constexpr int standaloneMapRetries = 20;

  // Null when the X display cannot be opened.
  static std::unique_ptr<X11TrayIcon> open(SerialQueue& mainQueue);
  ~X11TrayIcon() override;
  X11TrayIcon(const X11TrayIcon&) = delete;
  X11TrayIcon& operator=(const X11TrayIcon&) = delete;

  void show(Painter painter) override;
  Placement placement() const override { return placement_; }
  std::optional<ScreenRect> iconFrame() override;
  std::optional<ScreenRect> monitorFrame() override;
  bool isPointerOverIcon() override;

  // The X window that shows the icon (0 while hidden).
  unsigned long iconWindow() const { return window_; }

 private:
  X11TrayIcon(std::unique_ptr<X11Connection> connection, SerialQueue& mainQueue);
  void arm();
  void pump();
  void handle(void* event);
  void dock(unsigned long owner);
  void showStandalone();
  void destroyWindow();
  void paint();
  void askToMapAgain(int retries);
  unsigned long trayOwner();

  std::unique_ptr<X11Connection> connection_;
  SerialQueue& mainQueue_;
  std::unique_ptr<ReadinessWatch> watch_;
  std::shared_ptr<bool> alive_;
  Painter painter_;
  Placement placement_ = Placement::hidden;
  unsigned long window_ = 0;
  unsigned long owner_ = 0;
  unsigned long colormap_ = 0;
  void* visual_ = nullptr;
  int depth_ = 0;
  bool withAlpha_ = false;
  bool pressed_ = false;
  bool mapped_ = false;
  ScheduledTask mapRetry_;
};

}  // namespace kelvarin::platform
