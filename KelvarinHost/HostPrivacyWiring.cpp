/*
 * Adapts a PrivacyScreenController to the service interface the agent uses. Calls go straight down
 * to the controller, while its state changes, notices and log lines come back up through handlers
 * that look up the agent's callbacks each time they fire. The adapter owns the curtain the
 * controller works on.
 */
#include "KelvarinHost/HostPrivacyWiring.h"

#include "KelvarinHostKit/PrivacyScreenController.h"

namespace kelvarin {

namespace {

class PrivacyScreenAdapter final : public PrivacyScreenControllerService {
 public:
  PrivacyScreenAdapter(std::unique_ptr<platform::PrivacyCurtain> curtain, SerialQueue& mainQueue)
      : curtain_(std::move(curtain)), controller_(PrivacyScreenController::create(*curtain_, mainQueue)) {
    // The agent installs its handler after the service is built; each change reaches the current one.
    controller_->onStateChanged = [this](bool enabled) {
      if (onStateChanged) onStateChanged(enabled);
    };
    controller_->onNotice = [this](const std::string& text) {
      if (onNotice) onNotice(text);
    };
    controller_->onLogLine = [this](LogRateLimiter::Writer write, const std::string& requester, std::string line) {
      if (onLogLine) {
        onLogLine(write, requester, std::move(line));
      } else {
        // With no log handler installed, the line goes straight to its writer, so it is still
        // written, though without the requester.
        write(line);
      }
    };
  }
  ~PrivacyScreenAdapter() override {
    // The handlers hold a bare `this` and the controller is shared, so they are removed before the
    // adapter's members go.
    controller_->onStateChanged = nullptr;
    controller_->onNotice = nullptr;
    controller_->onLogLine = nullptr;
  }

  void enable() override { controller_->enable(); }
  void disable() override { controller_->disable(); }
  // Overrides the base version, which would drop the requester and call plain enable or disable.
  void request(bool enabled, const std::string& requester) override { controller_->request(enabled, requester); }
  bool isEnabled() const override { return controller_->isEnabled(); }
  std::set<std::uint32_t> curtainWindowIDs() const override { return controller_->curtainWindowIDs(); }

 private:
  std::unique_ptr<platform::PrivacyCurtain> curtain_;  // outlives the controller
  std::shared_ptr<PrivacyScreenController> controller_;
};

}  // namespace

std::shared_ptr<PrivacyScreenControllerService> makePrivacyScreenService(
    std::unique_ptr<platform::PrivacyCurtain> curtain, SerialQueue& mainQueue) {
  return std::make_shared<PrivacyScreenAdapter>(std::move(curtain), mainQueue);
}

}  // namespace kelvarin
