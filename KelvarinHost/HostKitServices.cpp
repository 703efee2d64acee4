/*
 * Puts the host's working classes behind the service interfaces, mostly by plain forwarding, and
 * offers a factory for each service. The four desktop services share one DesktopControl, so what
 * one does to the ledger, the placer or the zoom is seen by the others. Adapters whose worker
 * holds a bare reference to a platform port also keep a shared pointer to that port, declared
 * before the worker. The cursor service needs a second step after construction, which its factory
 * performs. The system-command service alone borrows its target and leaves the lifetime to the
 * caller.
 */
#include "KelvarinHost/HostKitServices.h"

#include <stdexcept>

#include "KelvarinHost/HostDesktopControl.h"

#include "KelvarinHostKit/FontZoom.h"
#include "KelvarinHostKit/LeftBehindLedger.h"
#include "KelvarinHostKit/RemoteAppCatalog.h"
#include "KelvarinHostKit/TextFocusWatcher.h"
#include "KelvarinHostKit/WindowPlacer.h"
#include "KelvarinPlatform/Sleeper.h"
#include "KelvarinPlatform/WallClock.h"

namespace kelvarin {

namespace {

// Passes pointer shapes from a shared monitor to the callback set on the service. It derives from
// enable_shared_from_this so that the monitor's callback can hold it weakly and never prolong its
// life.
class CursorMonitorAdapter final : public CursorMonitorService,
                                   public std::enable_shared_from_this<CursorMonitorAdapter> {
 public:
  explicit CursorMonitorAdapter(std::shared_ptr<CursorMonitor> monitor) : monitor_(std::move(monitor)) {}
  // The monitor is shared and may live on after this adapter, so it is stopped explicitly instead
  // of being left to its own destructor.
  ~CursorMonitorAdapter() override { monitor_->stop(); }

  // The monitor reports on the main queue; a report racing with this adapter's end finds it gone.
  void forwardShapes() {
    // Must run after make_shared has returned: inside the constructor weak_from_this would still
    // be empty, and no shape would ever be forwarded.
    monitor_->onCursorShapeChanged = [weak = weak_from_this()](const CursorShape& shape) {
      // The locked pointer holds the adapter alive until the callback returns, even if the last
      // outside owner lets go meanwhile.
      auto self = weak.lock();
      if (self && self->onCursorShapeChanged) self->onCursorShapeChanged(shape);
    };
  }

  void start() override { monitor_->start(); }
  void stop() override { monitor_->stop(); }
  void emitCurrentShape(std::function<void(const CursorShape&)> sender) override {
    // The sender is handed to the monitor directly, so this answer does not pass through
    // onCursorShapeChanged.
    monitor_->emitCurrentShape(std::move(sender));
  }

 private:
  std::shared_ptr<CursorMonitor> monitor_;
};

// Shows the agent the ledger inside the shared DesktopControl. Holding the whole bundle, not the
// ledger alone, keeps alive the zoom and the catalog that the ledger refers to.
class LedgerAdapter final : public LeftBehindLedgerService {
 public:
  explicit LedgerAdapter(std::shared_ptr<DesktopControl> control) : control_(std::move(control)) {}
  bool isEmpty() const override { return control_->ledger.isEmpty(); }
  void sweep(std::optional<std::uint32_t> excludingDisplay) override { control_->ledger.sweep(excludingDisplay); }

 private:
  std::shared_ptr<DesktopControl> control_;
};

// Exposes a single operation of the placer. Services that need the rest of it reach it through the
// control pointer returned by makeDesktopControlServices.
class PlacerAdapter final : public WindowPlacerService {
 public:
  explicit PlacerAdapter(std::shared_ptr<DesktopControl> control) : control_(std::move(control)) {}
  void bringPointerHome(std::uint32_t fromDisplay, std::uint32_t toDisplay) override {
    control_->placer.bringPointerHome(fromDisplay, toDisplay);
  }

 private:
  std::shared_ptr<DesktopControl> control_;
};

// Forwards to the one catalog that the ledger also asks for running app IDs, so both work from the
// same object.
class CatalogAdapter final : public RemoteAppCatalogService {
 public:
  explicit CatalogAdapter(std::shared_ptr<DesktopControl> control) : control_(std::move(control)) {}
  AppListPayload snapshot(const DisplayBounds& displayBounds) override {
    return control_->catalog.snapshot(displayBounds);
  }
  std::vector<RemoteAppInfo> installedApps(const std::set<std::string>& excluding) override {
    return control_->catalog.installedApps(excluding);
  }
  std::optional<Bytes> iconPNG(const std::string& appID, std::int64_t size) override {
    return control_->catalog.iconPNG(appID, size);
  }
  std::optional<std::string> perform(const AppActionRequest& request) override {
    return control_->catalog.perform(request);
  }
  AppListPayload appList(const DisplayBounds& displayBounds, bool includeInstalled) override {
    return control_->catalog.appList(displayBounds, includeInstalled);
  }
  // The agent's notice becomes a call to forgetAppList; no new list is fetched here.
  void appsChanged() override { control_->catalog.forgetAppList(); }

 private:
  std::shared_ptr<DesktopControl> control_;
};

// Keeps the shared bundle alive for its text-focus watcher, which was built on a port the caller
// owns.
class TextFocusAdapter final : public TextFocusWatcherService {
 public:
  explicit TextFocusAdapter(std::shared_ptr<DesktopControl> control) : control_(std::move(control)) {}
  TextFocusPayload current(const DisplayBounds& displayBounds) override {
    return control_->textFocus.current(displayBounds);
  }

 private:
  std::shared_ptr<DesktopControl> control_;
};

}  // namespace

// The pointers in ports must be set, since building DesktopControl dereferences them, and their
// targets must outlive every service returned here as well as the control pointer.
DesktopControlServices makeDesktopControlServices(const DesktopControlPorts& ports) {
  auto control = std::make_shared<DesktopControl>(ports);
  // The values follow the field order of DesktopControlServices. All five hold the same bundle,
  // which is destroyed when the last of them is released.
  return {std::make_shared<LedgerAdapter>(control), std::make_shared<PlacerAdapter>(control),
          std::make_shared<CatalogAdapter>(control), std::make_shared<TextFocusAdapter>(control), control};
}

std::shared_ptr<CursorMonitorService> makeCursorMonitorService(std::shared_ptr<CursorMonitor> monitor) {
  auto adapter = std::make_shared<CursorMonitorAdapter>(std::move(monitor));
  // Done here, once a shared owner exists, because the forwarding callback needs a working weak
  // pointer.
  adapter->forwardShapes();
  return adapter;
}

}  // namespace kelvarin

namespace kelvarin {

namespace {

// Owns the mode controller together with the display configuration it works on.
class DisplayModeControllerAdapter final : public DisplayModeControllerService {
 public:
  // The controller takes a reference, so displays must not be null. It is read from the member
  // because the parameter has been moved from.
  DisplayModeControllerAdapter(std::shared_ptr<platform::DisplayConfig> displays,
                               std::optional<std::filesystem::path> journal)
      : displays_(std::move(displays)), controller_(*displays_, std::move(journal)) {}
  ResolutionStatusPayload matchClientResolution(std::uint32_t displayID, std::int64_t targetWidth,
                                                std::int64_t targetHeight, std::optional<double> clientScale) override {
    return controller_.matchClientResolution(displayID, targetWidth, targetHeight, clientScale);
  }
  ResolutionStatusPayload restoreOriginalMode(std::uint32_t displayID) override {
    return controller_.restoreOriginalMode(displayID);
  }
  void restoreAllOriginalModes() override { controller_.restoreAllOriginalModes(); }
  int recoverFromJournal() override { return controller_.recoverFromJournal(); }

 private:
  std::shared_ptr<platform::DisplayConfig> displays_;  // outlives the controller, which restores on its end
  DisplayModeController controller_;
};

// Stores the factory and passes it to the static helper on each call, so no display configuration
// is opened just by making this service.
class DisplayModeHelperAdapter final : public DisplayModeHelperService {
 public:
  explicit DisplayModeHelperAdapter(DisplayModeHelper::DisplayConfigFactory open) : open_(std::move(open)) {}
  std::optional<int> runIfRequested(const std::vector<std::string>& arguments) override {
    return DisplayModeHelper::runIfRequested(arguments, open_);
  }

 private:
  DisplayModeHelper::DisplayConfigFactory open_;
};

// Owns the virtual display manager and shares ownership of the display configuration it refers to.
class VirtualDisplayAdapter final : public VirtualDisplayManagerService {
 public:
  explicit VirtualDisplayAdapter(std::shared_ptr<platform::DisplayConfig> displays)
      : displays_(std::move(displays)), manager_(*displays_) {}
  bool isSupported() const override { return manager_.isSupported(); }
  std::optional<std::uint32_t> activeDisplayID() const override { return manager_.activeDisplayID(); }
  VirtualDisplayStatus createVirtualDisplay(std::int64_t width, std::int64_t height, std::int64_t refreshRate,
                                            bool hiDPI, const std::string& name) override {
    return manager_.createVirtualDisplay(width, height, refreshRate, hiDPI, name);
  }
  VirtualDisplayStatus destroyVirtualDisplay() override { return manager_.destroyVirtualDisplay(); }

 private:
  // Declared before the manager so that it is built first and released last; swapping the two
  // would leave the manager with a dangling reference during destruction.
  std::shared_ptr<platform::DisplayConfig> displays_;
  // Being mutable lets the const queries above call the manager as a non-const object.
  mutable VirtualDisplayManager manager_;
};

// No separate pointer to the power control is kept, because the manager receives the shared
// pointer itself.
class PowerAssertionAdapter final : public PowerAssertionManagerService {
 public:
  explicit PowerAssertionAdapter(std::shared_ptr<platform::PowerControl> power) : manager_(std::move(power)) {}
  void acquire(const std::string& reason) override { manager_.acquire(reason); }
  void release() override { manager_.release(); }

 private:
  PowerAssertionManager manager_;
};

// The lock is shared, so other holders of the same ScreenLock may go on using it after this
// adapter is gone.
class ScreenLockAdapter final : public ScreenLockService {
 public:
  explicit ScreenLockAdapter(std::shared_ptr<ScreenLock> lock) : lock_(std::move(lock)) {}
  void lockNow() override { lock_->lockNow(); }

 private:
  std::shared_ptr<ScreenLock> lock_;
};

// Holds the manager by value, moved in ready configured, so there is no outside object to keep
// alive.
class LaunchAgentAdapter final : public LaunchAgentManagerService {
 public:
  explicit LaunchAgentAdapter(LaunchAgentManager manager) : manager_(std::move(manager)) {}
  void install(const std::vector<std::string>& arguments) override { manager_.install(arguments); }
  void uninstall() override { manager_.uninstall(); }
  bool isInstalled() const override { return manager_.isInstalled(); }
  // The manager gives a path object; the interface wants text, so it is converted on each call.
  std::string plistPath() const override { return manager_.plistURL().string(); }

 private:
  LaunchAgentManager manager_;
};

// Refuses installation but still forwards removal and the unit's path to the manager.
class LaunchDaemonAdapter final : public LaunchDaemonManagerService {
 public:
  // The settings are taken once, at construction, and serve for the life of the adapter.
  explicit LaunchDaemonAdapter(std::shared_ptr<platform::ProcessLauncher> launcher)
      : launcher_(std::move(launcher)), manager_(*launcher_, LaunchDaemonManager::Settings::fromEnvironment()) {}
  // Not offered: a service started before anyone logs in finds no X display it may read (the login
  // screen's server belongs to the display manager), so its host could only fail and be restarted.
  void installWithAdminPrompt(const std::vector<std::string>&) override {
    // Thrown on every call, whatever the arguments, so callers must be ready to catch it and can
    // show its text to the user.
    throw std::runtime_error(
        "no display can be reached before login on this system, so the pre-login service is not offered; "
        "--install-agent starts the host when you log in");
  }
  void uninstallWithAdminPrompt() override { manager_.uninstallWithAdminPrompt(); }
  std::string plistPath() const override { return manager_.plistPath(); }

 private:
  std::shared_ptr<platform::ProcessLauncher> launcher_;
  LaunchDaemonManager manager_;
};

// Carries system commands to the injector that also serves the agent, so they meet the same state
// as its other input.
class InjectorSystemCommands final : public SystemCommandService {
 public:
  explicit InjectorSystemCommands(InputInjector& injector) : injector_(injector) {}
  void execute(const SystemCommand& command) override { injector_.execute(command); }

 private:
  // A bare reference: the injector must outlive this service, and nothing here extends its life.
  InputInjector& injector_;
};

}  // namespace

// Passing displays by shared pointer gives the service its own share. The journal path is optional
// and is moved on to the controller as it is.
std::shared_ptr<DisplayModeControllerService> makeDisplayModeControllerService(
    std::shared_ptr<platform::DisplayConfig> displays, std::optional<std::filesystem::path> journal) {
  return std::make_shared<DisplayModeControllerAdapter>(std::move(displays), std::move(journal));
}
std::shared_ptr<DisplayModeHelperService> makeDisplayModeHelperService(DisplayModeHelper::DisplayConfigFactory open) {
  return std::make_shared<DisplayModeHelperAdapter>(std::move(open));
}
// The display configuration must not be null, because the manager is bound to it during
// construction.
std::shared_ptr<VirtualDisplayManagerService> makeVirtualDisplayManagerService(
    std::shared_ptr<platform::DisplayConfig> displays) {
  return std::make_shared<VirtualDisplayAdapter>(std::move(displays));
}
std::shared_ptr<PowerAssertionManagerService> makePowerAssertionService(std::shared_ptr<platform::PowerControl> power) {
  return std::make_shared<PowerAssertionAdapter>(std::move(power));
}
std::shared_ptr<ScreenLockService> makeScreenLockService(std::shared_ptr<ScreenLock> lock) {
  return std::make_shared<ScreenLockAdapter>(std::move(lock));
}
std::shared_ptr<LaunchAgentManagerService> makeLaunchAgentService(LaunchAgentManager manager) {
  return std::make_shared<LaunchAgentAdapter>(std::move(manager));
}
std::shared_ptr<LaunchDaemonManagerService> makeLaunchDaemonService(std::shared_ptr<platform::ProcessLauncher> launcher) {
  return std::make_shared<LaunchDaemonAdapter>(std::move(launcher));
}
// Takes a reference where the factories above take owners, so the caller must destroy the service
// before the injector.
std::shared_ptr<SystemCommandService> makeSystemCommandService(InputInjector& injector) {
  return std::make_shared<InjectorSystemCommands>(injector);
}

}  // namespace kelvarin
