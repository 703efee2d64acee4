#include "KelvarinHost/HostKitServices.h"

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

}  // namespace

std::shared_ptr<CursorMonitorService> makeCursorMonitorService(std::shared_ptr<CursorMonitor> monitor) {
  auto adapter = std::make_shared<CursorMonitorAdapter>(std::move(monitor));
  adapter->forwardShapes();
  return adapter;
}

}  // namespace kelvarin
