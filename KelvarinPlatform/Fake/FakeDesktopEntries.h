/*
 * Serves a list of desktop entries and generated icons, both of which a test sets up through the
 * public fields.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KelvarinPlatform/DesktopEntries.h"

namespace kelvarin::platform {

// Installed entries set up by the test; an icon name in `iconColours` draws a solid square of that colour.
class FakeDesktopEntries final : public DesktopEntries {
 public:
  std::shared_ptr<const std::vector<DesktopEntry>> entries() override {
    // A new snapshot is made only when `list` has changed, so an unchanged list gives back the
    // same pointer. Callers holding an older snapshot keep its contents.
    if (!published_ || *published_ != list) published_ = std::make_shared<const std::vector<DesktopEntry>>(list);
    return published_;
  }
  std::optional<RgbaImage> icon(const std::string& iconName, int size) override {
    // Counted before the lookup, so unknown names count as well.
    ++iconRenders;
    const auto found = iconColours.find(iconName);
    if (found == iconColours.end()) return std::nullopt;
    RgbaImage image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 255)};
    // Only the first byte of each pixel is replaced: a colour of 10 gives 10, 255, 255, 255.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) image.pixels[i] = found->second;
    return image;
  }

  std::vector<DesktopEntry> list;
  std::map<std::string, std::uint8_t> iconColours;
  int iconRenders = 0;

 private:
  std::shared_ptr<const std::vector<DesktopEntry>> published_;
};

}  // namespace kelvarin::platform
