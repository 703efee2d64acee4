#pragma once

#include <filesystem>
#include <vector>

#include "KelvarinPlatform/FontManager.h"

namespace kelvarin::platform {

// A font manager with a fixed list of installed faces. `match` gives the face of the asked family whose
// weight is closest (the first listed face when no family matches, as a real system substitutes); a
// registered file adds nothing but is recorded.
class FakeFontManager final : public FontManager {
 public:
  explicit FakeFontManager(std::vector<FontFace> installed = {}) : installed_(std::move(installed)) {}

  void install(FontFace face) { installed_.push_back(std::move(face)); }
  const std::vector<std::filesystem::path>& registeredFiles() const { return registered_; }

  void registerFontFile(const std::filesystem::path& file) override { registered_.push_back(file); }
  std::optional<FontFace> match(std::string_view family, int weight, std::string_view language) override;

 private:
  std::vector<FontFace> installed_;
  std::vector<std::filesystem::path> registered_;
};

}  // namespace kelvarin::platform
