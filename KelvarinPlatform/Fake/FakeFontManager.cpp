/*
 * Picks an installed face by exact family name and nearest weight, without regard to the language.
 */
#include "KelvarinPlatform/Fake/FakeFontManager.h"

#include <cstdlib>

namespace kelvarin::platform {

std::optional<FontFace> FakeFontManager::match(std::string_view family, int weight, std::string_view) {
  const FontFace* best = nullptr;
  for (const FontFace& face : installed_) {
    if (face.family != family) continue;
    // On a tie the face listed first stays: asked for 500 with 400 and 600 installed in that
    // order, 400 wins.
    if (best == nullptr || std::abs(face.weight - weight) < std::abs(best->weight - weight)) best = &face;
  }
  if (best != nullptr) return *best;
  if (installed_.empty()) return std::nullopt;
  return installed_.front();
}

}  // namespace kelvarin::platform
