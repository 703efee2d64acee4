/*
 * Draws the control window and the setup wizard into PNG files without showing a window.
 * renderHostUIPreview fills the same state objects the real views read with sample values, and
 * PreviewRenderer lays out each view, renders it offscreen and writes the picture. The idle and
 * active pictures share one popover, with only the state changed in between. A missing folder or
 * renderer ends the run with a single message, while a failed picture is noted and the next one is
 * still tried. An empty result means that all three were written.
 */
#include "KelvarinHost/HostUIPreview.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "KelvarinCore/CryptoPrimitives.h"
#include "KelvarinCore/MacBrand.h"
#include "KelvarinCore/PngEncoder.h"
#include "KelvarinCore/UIContext.h"
#include "KelvarinCore/UIFontLibrary.h"
#include "KelvarinHost/HostPopoverView.h"
#include "KelvarinHost/HostUIState.h"
#include "KelvarinHost/SetupWizardState.h"
#include "KelvarinHost/SetupWizardView.h"
#include "KelvarinPlatform/Clock.h"
#include "KelvarinPlatform/Linux/FontconfigFontManager.h"
#include "KelvarinPlatform/Linux/UIGLRenderer.h"

namespace kelvarin {

namespace {

// Pixels per point: a view 300 points wide becomes a picture 600 pixels wide.
constexpr double kPreviewScale = 2;
// The measuring frame's window: taller than any column the control window can hold.
constexpr int kMeasuringHeight = 8192;

// Builds a random (version 4) UUID in upper-case hex, used as the sample viewer's id.
std::string randomUUID() {
  std::array<std::uint8_t, 16> bytes{};
  crypto::randomBytes(bytes);
  // Sets the version and variant bits and leaves the rest random: 0xFF in byte 6 becomes 0x4F, and
  // 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  char hex[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    text += hex;
  }
  return text;
}

// Shares one font library and one renderer between pictures. The renderer is held by reference and
// must outlive this object.
class PreviewRenderer {
 public:
  PreviewRenderer(std::filesystem::path folder, platform::FontManager& fonts, platform::UIOffscreenRenderer& renderer)
      : folder_(std::move(folder)), library_(fonts), renderer_(renderer) {}

  // `view` at its natural height for a width of `width` points, when `height` is not given. What went
  // wrong, if anything.
  std::optional<std::string> save(const std::string& name, float width, std::optional<float> height,
                                  const std::function<ui::View()>& view) {
    // Each picture gets a fresh context, so no layout or interaction state carries over from the
    // one before.
    ui::UIContext context(library_, clock_);
    context.setOnDestroy([] { platform::UIGLRenderer::releaseCurrentContext(); });
    const int pixelWidth = static_cast<int>(std::lround(width * kPreviewScale));
    float points = height.value_or(0);
    if (!height) {
      // This frame is laid out only to learn the height and is never rendered. The width is fixed
      // in the proposal and the height left open, so the view reports what it needs.
      context.frame(pixelWidth, kMeasuringHeight, kPreviewScale, [&](ui::Frame& frame) {
        ui::View root = view();
        points = frame.measure(*root, ui::Proposal{width, std::nullopt}).height;
        return root;
      });
    }
    // Rounded up so the last row is not cut off: 300.25 points give 600.5, hence 601 pixels.
    const int pixelHeight = static_cast<int>(std::ceil(points * kPreviewScale));
    const std::filesystem::path path = folder_ / name;
    if (pixelWidth <= 0 || pixelHeight <= 0) return "cannot draw " + path.string() + ": the view has no size";
    context.frame(pixelWidth, pixelHeight, kPreviewScale, [&](ui::Frame&) { return view(); });
    // render() receives no context, so the one just laid out has to be the current one.
    context.makeCurrent();
    const auto image = renderer_.render(pixelWidth, pixelHeight,
                                        {MacBrand::panel.red, MacBrand::panel.green, MacBrand::panel.blue, 1},
                                        library_.generation());
    const auto png = encodePNG(image.pixels, image.width, image.height);
    if (!png) return "cannot encode " + path.string() + " as PNG";
    // Only into a folder that exists: opening for writing never creates one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    // Closed explicitly because buffered bytes may only reach the disk here; a full disk then
    // shows up in the check below instead of being lost in the destructor.
    if (out) out.close();
    if (!out) return "cannot write " + path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }

 private:
  std::filesystem::path folder_;
  UIFontLibrary library_;
  platform::UIOffscreenRenderer& renderer_;
  MonotonicClock clock_;
};

}  // namespace

std::vector<std::string> renderHostUIPreview(const std::string& folder) {
  std::error_code ignored;
  // Checked first, before fonts and renderer are set up. The error_code overloads turn an
  // unreadable path into a message instead of an exception.
  if (!std::filesystem::is_directory(folder, ignored)) {
    return {"cannot write the UI preview into " + folder + ": " +
            (std::filesystem::exists(folder, ignored) ? "not a folder" : "no such folder")};
  }
  auto fonts = std::make_shared<platform::FontconfigFontManager>();
  MacBrand::setFontManager(fonts);
  MacBrand::registerFonts();
  std::string error;
  const auto renderer = platform::UIOffscreenRenderer::create(error);
  if (!renderer) return {"cannot draw the UI preview: " + error};
  // Declared after the fonts and the renderer it uses, so it is destroyed before them.
  PreviewRenderer preview(folder, *fonts, *renderer);
  std::vector<std::string> failures;
  const auto keep = [&failures](std::optional<std::string> failure) {
    if (failure) failures.push_back(std::move(*failure));
  };

  auto state = std::make_shared<HostUIState>();
  state->write(&HostUIFields::isListening, true);
  state->write(&HostUIFields::bindAddress, "192.168.1.24");
  state->write(&HostUIFields::deviceID, std::optional<std::string>("482915736"));
  state->write(&HostUIFields::accessCode, "730418");
  state->write(&HostUIFields::hasScreenRecording, true);
  state->write(&HostUIFields::hasAccessibility, true);
  state->write(&HostUIFields::launchAtLoginInstalled, true);
  // A function that does nothing, but the action is set, as installHostUIActions leaves it when
  // the client program is found.
  state->onOpenController = [] {};
  auto popover = std::make_shared<HostPopoverView>(state, nullptr, nullptr);
  const auto column = [popover] { return popover->column(); };
  keep(preview.save("host-idle.png", HostPopoverView::width, std::nullopt, column));

  ViewerSummary viewer;
  viewer.id = randomUUID();
  viewer.name = "qorin 的 iPhone";
  viewer.remote = "relay";
  viewer.accessMode = AccessMode::fullControl;
  viewer.transportPath = TransportPath::relayUDP;
  viewer.rendersLocalCursor = true;
  // From here on the state describes a session in progress; the popover itself is not rebuilt.
  state->write(&HostUIFields::viewers, std::vector<ViewerSummary>{viewer});
  state->write(&HostUIFields::activeCodec, VideoCodec::h265);
  state->write(&HostUIFields::statsSummary, "5120×2880 · 18.2 Mbps · rtt 42 ms");
  keep(preview.save("host-active.png", HostPopoverView::width, std::nullopt, column));

  auto wizard = std::make_shared<PermissionsWizardState>();
  wizard->setHasScreenRecording(true);
  // The one item left ungranted, so the picture shows the wizard with finished and unfinished
  // steps together.
  wizard->setHasAccessibility(false);
  wizard->setHasLaunchAgent(true);
  auto wizardView = std::make_shared<SetupWizardView>(wizard, SetupWizardView::Environment{});
  // The wizard has a fixed height, so save skips the measuring frame.
  keep(preview.save("wizard.png", SetupWizardView::width, SetupWizardView::height,
                    [wizardView] { return wizardView->body(); }));
  return failures;
}

}  // namespace kelvarin
