#pragma once

#include "KelvarinPlatform/FontManager.h"

namespace kelvarin::platform {

// The font manager on fontconfig: matches with the process's current configuration, and registers files
// as application fonts (FcConfigAppFontAddFile), which lasts as long as the process.
class FontconfigFontManager final : public FontManager {
 public:
  FontconfigFontManager();
  void registerFontFile(const std::filesystem::path& file) override;
  std::optional<FontFace> match(std::string_view family, int weight, std::string_view language) override;
  // The application fonts registered so far, as fontconfig lists them.
  std::vector<FontFace> applicationFonts() const;
};

}  // namespace kelvarin::platform
