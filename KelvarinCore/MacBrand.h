#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvarinPlatform/FontManager.h"

namespace kelvarin {

// An sRGB colour with straight (not premultiplied) alpha, components 0…1.
struct BrandColor {
  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 1;

  // From 0xRRGGBB, opaque.
  static constexpr BrandColor hex(std::uint32_t rgb) {
    return {static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
            static_cast<float>(rgb & 0xFF) / 255.0f, 1.0f};
  }
  // The same colour with its alpha multiplied by `factor`.
  constexpr BrandColor opacity(float factor) const { return {red, green, blue, alpha * factor}; }

  bool operator==(const BrandColor&) const = default;
};

// Variation axes of a variable font, by four-character tag, each tag read as a big-endian 32-bit number.
using FontAxes = std::map<std::uint32_t, double>;

constexpr std::uint32_t fontAxisTag(std::string_view tag) {
  std::uint32_t value = 0;
  for (char c : tag) value = value << 8 | static_cast<std::uint8_t>(c);
  return value;
}
inline constexpr std::uint32_t kWeightAxis = fontAxisTag("wght");
inline constexpr std::uint32_t kOpticalSizeAxis = fontAxisTag("opsz");

// The system typefaces a font falls back to, each with its Simplified Chinese companion merged in.
enum class FontStack { sans, mono };

// A font the interface asks for, resolved: the family that draws it, at a size in points and a weight on the
// fonts' own 100–900 scale. A brand family carries the face fontconfig found for it; a system fallback has
// none and is drawn by its stack (weights of 600 and more use the stack's bold face).
struct FontRequest {
  std::string family;
  double size = 13;
  double weight = 400;
  // The variation axes asked of the brand family ('wght', and 'opsz' for the display family); kept with the
  // fallback too, so what was asked stays visible. Recorded only: the glyph atlas bakes static faces.
  FontAxes axes;
  FontStack stack = FontStack::sans;
  std::optional<platform::FontFace> face;

  bool isFallback() const { return !face.has_value(); }
  bool usesBoldFace() const { return weight >= 600; }
  bool operator==(const FontRequest&) const = default;
};

// The look both programs share: the palette, the brand fonts with their system fallbacks, and the device
// code's dotted form. Main thread.
namespace MacBrand {

inline constexpr BrandColor ink = BrandColor::hex(0x0D0E0B);
inline constexpr BrandColor panel = BrandColor::hex(0x121311);
inline constexpr BrandColor graphite = BrandColor::hex(0x17191A);
inline constexpr BrandColor card = BrandColor::hex(0x1A1C19);
inline constexpr BrandColor raised = BrandColor::hex(0x23262A);
inline constexpr BrandColor line = BrandColor::hex(0x2A2D26);
inline constexpr BrandColor paper = BrandColor::hex(0xF3F2EC);
inline constexpr BrandColor soft = BrandColor::hex(0xC9CBC1);
inline constexpr BrandColor muted = BrandColor::hex(0x9A9C92);
inline constexpr BrandColor dim = BrandColor::hex(0x4A4D44);
inline constexpr BrandColor lime = BrandColor::hex(0xC8F13A);
inline constexpr BrandColor amber = BrandColor::hex(0xFFB547);
inline constexpr BrandColor coral = BrandColor::hex(0xFF6B57);
// The launcher window's background, as the window system's own colour value.
inline constexpr BrandColor nsInk = ink;

inline constexpr std::string_view displayFamily = "Bricolage Grotesque";
inline constexpr std::string_view monoFamily = "Geist Mono";
// The system faces: Latin first, the Simplified Chinese face merged for the CJK ranges.
inline constexpr std::string_view systemFamily = "DejaVu Sans";
inline constexpr std::string_view systemMonoFamily = "DejaVu Sans Mono";
inline constexpr std::string_view systemCJKFamily = "Noto Sans CJK SC";
inline constexpr std::string_view systemMonoCJKFamily = "Noto Sans Mono CJK SC";

// The font manager the brand fonts are registered with and looked up in. Until one is set, nothing is
// registered and every brand font falls back to the system faces.
void setFontManager(std::shared_ptr<platform::FontManager> manager);
platform::FontManager* fontManager();

// The candidate folders of the brand font files, in search order: the installed program's resource folder
// with "Fonts" appended (when there is one), then "Resources/Fonts" under the running executable's folder
// and under each of its five nearest ancestors.
std::vector<std::filesystem::path> fontDirectories();
std::vector<std::filesystem::path> fontDirectories(const std::optional<std::filesystem::path>& resourceFolder,
                                                   const std::filesystem::path& executable);

// Registers the TrueType files of the first candidate folder that holds any, for this process. Never fails:
// folders that cannot be listed are skipped and registration errors ignored.
void registerFonts();
void registerFonts(platform::FontManager& manager, const std::vector<std::filesystem::path>& directories);

// The display family at `size` points: axes 'wght' = `weight` and 'opsz' = `size` clamped to 12…96; falls
// back to the system font, bold at weight 700 and more, semibold below.
FontRequest display(double size, double weight);
// The monospaced family: axis 'wght' = `weight`; falls back to the monospaced system font, semibold at
// weight 600 and more, medium below.
FontRequest mono(double size, double weight);
// `family` when the font manager draws it under exactly that name, with `axes`; otherwise `fallback`.
FontRequest variable(std::string_view family, double size, const FontAxes& axes, FontRequest fallback);
// The system font of the interface texts ("system font N" in the layouts) and its monospaced design.
FontRequest system(double size, double weight = 400);
FontRequest systemMono(double size, double weight = 400);

// A nine-digit device code as three groups of three joined by "·" (U+00B7). The digits are the characters
// (grapheme clusters) whose first code point has a Unicode numeric type, whatever else lies between them;
// unless there are exactly nine, `code` comes back unchanged.
std::string dotted(std::string_view code);

}  // namespace MacBrand

// The weights the interface names.
inline constexpr double kRegularWeight = 400;
inline constexpr double kMediumWeight = 500;
inline constexpr double kSemiboldWeight = 600;
inline constexpr double kBoldWeight = 700;

// The text styles the layouts name, in points.
namespace TextStyle {
inline FontRequest caption(double weight = kRegularWeight) { return MacBrand::system(11, weight); }
inline FontRequest caption2(double weight = kRegularWeight) { return MacBrand::system(10, weight); }
inline FontRequest headline() { return MacBrand::system(13, kSemiboldWeight); }
inline FontRequest title2(double weight = kRegularWeight) { return MacBrand::system(17, weight); }
}  // namespace TextStyle

}  // namespace kelvarin
