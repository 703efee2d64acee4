/*
 * Connects the agent's phone-screen, window-placing and app-lookup interfaces to one shared
 * desktop control. Three adapters each hold that control by shared_ptr and pass calls on,
 * translating results into the types the agent's interfaces use. wirePhoneScreen puts them into
 * the services and leaves out those whose desktop parts are absent. Status reports run the other
 * way, from the controller through the device-screen adapter to the handler set on it at that
 * moment.
 */
#include "KelvarinHost/HostPhoneScreenWiring.h"

#include <unistd.h>

#include <algorithm>

#include "KelvarinCore/Log.h"
#include "KelvarinHost/HostDesktopControl.h"
#include "KelvarinHostKit/DeviceScreenController.h"
#include "KelvarinHostKit/PlacementJournal.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/DispatchQueue.h"
#include "KelvarinPlatform/ProcessRunner.h"

namespace kelvarin {

namespace {

// Wraps a DeviceScreenController for the agent. It must be owned by a shared_ptr before
// forwardStatus is called, because the status handler reaches it through weak_from_this.
class DeviceScreenAdapter final : public DeviceScreenControllerService,
                                  public std::enable_shared_from_this<DeviceScreenAdapter> {
 public:
  DeviceScreenAdapter(std::shared_ptr<DesktopControl> control, std::shared_ptr<platform::DisplayConfig> displays,
                      std::optional<std::filesystem::path> helper)
      : control_(std::move(control)), displays_(std::move(displays)) {
    // The controller gets plain pointers to the displays, the placer, the zoom and the launcher,
    // so it relies on this adapter's members to keep them alive.
    controller_ = DeviceScreenController::create({.displays = displays_.get(),
                                                  .windows = control_->ports.windows,
                                                  .placer = &control_->placer,
                                                  .fontZoom = &control_->zoom,
                                                  .journal = PlacementJournal(control_->ports.stateFolder),
                                                  .launcher = &launcher_,
                                                  .helper = std::move(helper),
                                                  .sleeper = &platform::SystemSleeper::shared(),
                                                  .clock = &MonotonicClock::shared(),
                                                  .mainQueue = &MainQueue::shared()});
  }

  // The agent sets onStatus after the service is made; reports go through it when they happen.
  void forwardStatus() {
    // The adapter owns the controller, so a strong reference here would make a cycle and neither
    // would be freed. onStatus is looked up per report, so a handler set or replaced later is
    // used; with none set the report is dropped.
    controller_->onStatus = [weak = weak_from_this()](const DeviceScreenStatus& status) {
      auto self = weak.lock();
      if (self && self->onStatus) self->onStatus(status);
    };
  }

  bool isSupported() const override { return controller_->isSupported(); }
  std::optional<std::uint32_t> displayID() const override { return controller_->displayID(); }
  std::optional<DeviceScreenRequest> request() const override { return controller_->request(); }
  DeviceScreenStatus status() const override { return controller_->status(); }
  void ensure(const DeviceScreenRequest& request,
              std::function<void(std::optional<std::uint32_t>, std::optional<Failure>)> completion) override {
    controller_->ensure(request, [completion = std::move(completion)](auto id, auto failure) {
      if (!failure) return completion(id, std::nullopt);
      // Each case answers the caller with no display ID and the interface's own failure value. A
      // failure added to the controller needs a case here, since falling out of the switch would
      // leave the completion uncalled.
      switch (*failure) {
        case DeviceScreenController::Failure::unsupported: return completion(std::nullopt, Failure::unsupported);
        case DeviceScreenController::Failure::createFailed: return completion(std::nullopt, Failure::creationFailed);
        case DeviceScreenController::Failure::neverOnline: return completion(std::nullopt, Failure::neverCameOnline);
      }
    });
  }
  void place(std::int32_t pid, const std::string& appID, std::optional<std::uint32_t> windowID, double waitForWindow,
             std::function<void(std::optional<std::string>)> completion) override {
    controller_->place(pid, appID, windowID, waitForWindow, std::move(completion));
  }
  std::optional<std::int32_t> placedPID() const override { return controller_->placedPID(); }
  std::optional<Placed> placedWindow() const override {
    const auto placed = controller_->placedWindow();
    if (!placed) return std::nullopt;
    return Placed{placed->appID, placed->windowID};
  }
  std::optional<DisplayBounds> closeButtonRect() const override { return controller_->closeButtonRect(); }
  void noteUserZoom(int delta, std::int32_t pid) override { controller_->noteUserZoom(delta, pid); }
  void clearPlacement(std::function<void()> completion) override { controller_->clearPlacement(std::move(completion)); }
  void teardown(std::function<void()> completion) override { controller_->teardown(std::move(completion)); }
  int recoverJournal() override { return controller_->recoverJournal(); }
  void finishPendingWork() override { controller_->finishPendingWork(); }

 private:
  std::shared_ptr<DesktopControl> control_;
  std::shared_ptr<platform::DisplayConfig> displays_;
  platform::SystemProcessLauncher launcher_;
  // Declared last so that it is released first, while the launcher, displays and control it points
  // into still exist.
  std::shared_ptr<DeviceScreenController> controller_;
};

// Tests the frame's centre, with the left and top edges counted in and the right and bottom edges
// out. A frame at x 100 and 400 wide has its centre at 300: inside bounds that start at 300,
// outside bounds that run from 0 to 300. A centre on the line between two adjoining displays thus
// belongs to just one of them.
bool centreLiesIn(const platform::InputRect& frame, const platform::InputRect& bounds) {
  const double x = frame.x + frame.width / 2;
  const double y = frame.y + frame.height / 2;
  return x >= bounds.x && x < bounds.x + bounds.width && y >= bounds.y && y < bounds.y + bounds.height;
}

// The window placer's lookups for the agent's phone-screen actions, over the same placer.
class PhoneScreenPlacer final : public WindowPlacerService {
 public:
  explicit PhoneScreenPlacer(std::shared_ptr<DesktopControl> control) : control_(std::move(control)) {}
  void bringPointerHome(std::uint32_t fromDisplay, std::uint32_t toDisplay) override {
    control_->placer.bringPointerHome(fromDisplay, toDisplay);
  }
  std::set<std::uint32_t> standardWindowIDs(std::int32_t pid) override {
    return control_->placer.standardWindowIDs(pid);
  }
  bool hasPrimaryWindow(std::int32_t pid) override { return control_->placer.primaryWindow(pid).has_value(); }
  std::vector<AskingWindow> askingWindows(std::int32_t pid) override {
    std::vector<AskingWindow> asking;
    for (const auto& window : control_->placer.askingWindows(pid)) asking.push_back({window.windowID, window.isDialog});
    return asking;
  }
  void center(std::int32_t pid, std::uint32_t windowID, std::uint32_t display) override {
    // A window the placer cannot find for this process is left alone without an error.
    if (const auto window = control_->placer.element(pid, windowID)) control_->placer.center(*window, display);
  }

 private:
  std::shared_ptr<DesktopControl> control_;
};

// Answers the app-catalog calls from two sources: listing, icons and actions go to the wrapped
// catalog, while the running-app and frontmost-window lookups read the desktop control directly.
class PhoneScreenCatalog final : public RemoteAppCatalogService {
 public:
  PhoneScreenCatalog(std::shared_ptr<DesktopControl> control, std::shared_ptr<RemoteAppCatalogService> catalog)
      : control_(std::move(control)), catalog_(std::move(catalog)) {}
  AppListPayload snapshot(const DisplayBounds& displayBounds) override { return catalog_->snapshot(displayBounds); }
  std::vector<RemoteAppInfo> installedApps(const std::set<std::string>& excluding) override {
    return catalog_->installedApps(excluding);
  }
  std::optional<Bytes> iconPNG(const std::string& appID, std::int64_t size) override {
    return catalog_->iconPNG(appID, size);
  }
  std::optional<std::string> perform(const AppActionRequest& request) override { return catalog_->perform(request); }
  AppListPayload appList(const DisplayBounds& displayBounds, bool includeInstalled) override {
    return catalog_->appList(displayBounds, includeInstalled);
  }
  void appsChanged() override { catalog_->appsChanged(); }

  std::optional<RunningApp> runningApp(const std::string& appID) override {
    const auto app = control_->catalog.runningApp(appID);
    if (!app) return std::nullopt;
    return RunningApp{app->pid, app->name};
  }

  // Returns the first window that passes every test below, so the order in which the window source
  // lists them decides the result. Gives nothing when the list is unavailable or no window passes.
  std::optional<FrontWindow> frontmostWindow(const DisplayBounds& excluded,
                                             const std::set<std::uint32_t>& skipping) override {
    const auto windows = control_->ports.windows->windows();
    if (!windows) return std::nullopt;
    const auto regular = control_->catalog.regularAppPIDs();
    const std::int32_t own = ::getpid();
    for (const auto& window : *windows) {
      if (!window.isViewable || !window.isOnCurrentDesktop) continue;
      // The ordinary layer: no panels, docks or windows kept above.
      if (window.type == platform::WindowType::other || window.isAbove) continue;
      if (window.pid == 0 || window.pid == own || skipping.count(window.id)) continue;
      // A window without a stated opacity counts as opaque; one at exactly 0.1 is skipped.
      if (window.opacity && *window.opacity <= 0.1) continue;
      // Falling short on either side is enough to skip: 200 by 150 passes, 800 by 149 does not.
      if (window.frame.width < 200 || window.frame.height < 150) continue;
      // A window that straddles the excluded area is judged by its centre alone, so it can still
      // qualify with part of it inside.
      if (centreLiesIn(window.frame, excluded)) continue;
      if (std::find(regular.begin(), regular.end(), window.pid) == regular.end()) continue;
      return FrontWindow{window.pid, window.id, control_->catalog.appID(window.pid)};
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<DesktopControl> control_;
  std::shared_ptr<RemoteAppCatalogService> catalog_;
};

}  // namespace

std::shared_ptr<DeviceScreenControllerService> makeDeviceScreenService(std::shared_ptr<DesktopControl> control,
                                                                       std::shared_ptr<platform::DisplayConfig> displays,
                                                                       std::optional<std::filesystem::path> helper) {
  auto adapter = std::make_shared<DeviceScreenAdapter>(std::move(control), std::move(displays), std::move(helper));
  // Has to follow make_shared: inside the constructor no shared_ptr owns the adapter yet, so
  // weak_from_this would be empty and no status would arrive.
  adapter->forwardStatus();
  return adapter;
}

// Without a desktop control nothing in the services changes. Without displays the placer and
// catalog are still set, but deviceScreen stays as it was.
void wirePhoneScreen(HostServices& services, const DesktopControlServices& desktop,
                     std::shared_ptr<platform::DisplayConfig> displays) {
  if (!desktop.control) return;
  services.windowPlacer = std::make_shared<PhoneScreenPlacer>(desktop.control);
  services.appCatalog = std::make_shared<PhoneScreenCatalog>(desktop.control, desktop.appCatalog);
  if (!displays) return;
  const auto helper = platform::ProcessRunner::currentExecutable();
  // Only a warning: the service is still made, with an empty helper.
  if (!helper) Log::warn("own executable unknown: the phone screen cannot change its width");
  services.deviceScreen = makeDeviceScreenService(desktop.control, std::move(displays), helper);
}

}  // namespace kelvarin
