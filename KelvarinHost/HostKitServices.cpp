#include "KelvarinHost/HostKitServices.h"

#include "KelvarinHostKit/FontZoom.h"
#include "KelvarinHostKit/LeftBehindLedger.h"
#include "KelvarinHostKit/RemoteAppCatalog.h"
#include "KelvarinHostKit/TextFocusWatcher.h"
#include "KelvarinHostKit/WindowPlacer.h"
#include "KelvarinPlatform/Sleeper.h"
#include "KelvarinPlatform/WallClock.h"

namespace kelvarin {

namespace {

class CursorMonitorAdapter final : public CursorMonitorService,
                                   public std::enable_shared_from_this<CursorMonitorAdapter> {
 public:
  explicit CursorMonitorAdapter(std::shared_ptr<CursorMonitor> monitor) : monitor_(std::move(monitor)) {}
  ~CursorMonitorAdapter() override { monitor_->stop(); }

  // The monitor reports on the main queue; a report racing with this adapter's end finds it gone.
  void forwardShapes() {
    monitor_->onCursorShapeChanged = [weak = weak_from_this()](const CursorShape& shape) {
      auto self = weak.lock();
      if (self && self->onCursorShapeChanged) self->onCursorShapeChanged(shape);
    };
  }

  void start() override { monitor_->start(); }
  void stop() override { monitor_->stop(); }
  void emitCurrentShape(std::function<void(const CursorShape&)> sender) override {
    monitor_->emitCurrentShape(std::move(sender));
  }

 private:
  std::shared_ptr<CursorMonitor> monitor_;
};

// The desktop-control classes of one desktop, wired to each other once; the services share it.
struct DesktopControl {
  explicit DesktopControl(const DesktopControlPorts& ports)
      : zoom(ports.stateFolder, *ports.windows, *ports.input, platform::SystemSleeper::shared()),
        catalog(*ports.windows, *ports.entries, *ports.processes, *ports.launcher),
        ledger(ports.stateFolder, platform::SystemWallClock::shared(), *ports.windows, zoom,
               platform::SystemSleeper::shared(), [this] { return catalog.runningAppIDs(); }),
        placer(*ports.windows, *ports.processes, zoom, ledger, platform::SystemSleeper::shared(),
               platform::SystemWallClock::shared()),
        textFocus(*ports.textFocus) {}

  FontZoom zoom;
  RemoteAppCatalog catalog;
  LeftBehindLedger ledger;
  WindowPlacer placer;
  TextFocusWatcher textFocus;
};

class LedgerAdapter final : public LeftBehindLedgerService {
 public:
  explicit LedgerAdapter(std::shared_ptr<DesktopControl> control) : control_(std::move(control)) {}
  bool isEmpty() const override { return control_->ledger.isEmpty(); }
  void sweep(std::optional<std::uint32_t> excludingDisplay) override { control_->ledger.sweep(excludingDisplay); }

 private:
  std::shared_ptr<DesktopControl> control_;
};

class PlacerAdapter final : public WindowPlacerService {
 public:
  explicit PlacerAdapter(std::shared_ptr<DesktopControl> control) : control_(std::move(control)) {}
  void bringPointerHome(std::uint32_t fromDisplay, std::uint32_t toDisplay) override {
    control_->placer.bringPointerHome(fromDisplay, toDisplay);
  }

 private:
  std::shared_ptr<DesktopControl> control_;
};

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

 private:
  std::shared_ptr<DesktopControl> control_;
};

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

DesktopControlServices makeDesktopControlServices(const DesktopControlPorts& ports) {
  auto control = std::make_shared<DesktopControl>(ports);
  return {std::make_shared<LedgerAdapter>(control), std::make_shared<PlacerAdapter>(control),
          std::make_shared<CatalogAdapter>(control), std::make_shared<TextFocusAdapter>(control)};
}

std::shared_ptr<CursorMonitorService> makeCursorMonitorService(std::shared_ptr<CursorMonitor> monitor) {
  auto adapter = std::make_shared<CursorMonitorAdapter>(std::move(monitor));
  adapter->forwardShapes();
  return adapter;
}

}  // namespace kelvarin
