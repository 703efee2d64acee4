/*
 * Adapts the screen capturer and the screenshot code to the two service interfaces the host's
 * services use. The sharing adapter holds its capturer weakly and answers with empty results once
 * it is gone, while the screenshot adapter keeps a plain reference to its source.
 */
#include "KelvarinHost/HostWindowSharing.h"

#include "KelvarinHostKit/WindowScreenshot.h"

namespace kelvarin {

namespace {

class CapturerWindowSharing final : public WindowSharingService {
 public:
  explicit CapturerWindowSharing(std::weak_ptr<ScreenCapturer> capturer) : capturer_(std::move(capturer)) {}
  std::vector<ShareableWindowInfo> listShareableWindows() override {
    auto capturer = capturer_.lock();
    // The lock keeps the capturer alive for the length of the call.
    if (!capturer) return {};
    return capturer->listShareableWindows();
  }
  std::optional<std::uint32_t> activeSharedWindowID() const override {
    auto capturer = capturer_.lock();
    return capturer ? capturer->activeSharedWindowID() : std::nullopt;
  }

 private:
  std::weak_ptr<ScreenCapturer> capturer_;  // the agent owns it
};

class SourceWindowScreenshot final : public WindowScreenshotService {
 public:
  explicit SourceWindowScreenshot(platform::ScreenSource& source) : source_(source) {}
  Result capture(std::optional<std::uint32_t> windowID, std::optional<std::uint32_t> displayID,
                 double minimumScale) override {
    auto result = WindowScreenshot::capture(source_, windowID, displayID, minimumScale);
    // A failure becomes a result with no picture and a description; a success carries the picture
    // and an empty error text.
    if (auto* failure = std::get_if<WindowScreenshot::Failure>(&result)) return {std::nullopt, failure->description()};
    auto& picture = std::get<WindowScreenshot::Picture>(result);
    return {Picture{std::move(picture.jpeg), picture.width, picture.height}, {}};
  }

 private:
  platform::ScreenSource& source_;
};

}  // namespace

std::shared_ptr<WindowSharingService> makeCapturerWindowSharing(std::shared_ptr<ScreenCapturer> capturer) {
  // The shared pointer is narrowed to a weak one here, so keeping the service does not keep the
  // capturer alive.
  return std::make_shared<CapturerWindowSharing>(capturer);
}

std::shared_ptr<WindowScreenshotService> makeWindowScreenshotService(platform::ScreenSource& source) {
  return std::make_shared<SourceWindowScreenshot>(source);
}

}  // namespace kelvarin
