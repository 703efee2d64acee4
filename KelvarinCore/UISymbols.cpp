#include "KelvarinCore/UISymbols.h"

#include <array>

namespace kelvarin {

namespace {

// Fork Awesome has no twin for every symbol; the nearest picture stands in (several names may share one).
constexpr std::array<UISymbol, 37> kSymbols{{
    {"arrow.down.circle.fill", 0xF0AB},                 // arrow-circle-down
    {"arrow.up.arrow.down.square", 0xF07D},             // arrows-v
    {"arrow.up.circle.fill", 0xF0AA},                   // arrow-circle-up
    {"arrow.up.doc.fill", 0xF093},                      // upload
    {"arrow.up.left.and.arrow.down.right", 0xF065},     // expand
    {"arrowshape.up.fill", 0xF062},                     // arrow-up
    {"checkmark", 0xF00C},                              // check
    {"checkmark.circle.fill", 0xF058},                  // check-circle
    {"chevron.backward", 0xF053},                       // chevron-left
    {"chevron.down", 0xF078},                           // chevron-down
    {"chevron.forward", 0xF054},                        // chevron-right
    {"command", 0xF120},                                // terminal
    {"cursorarrow", 0xF245},                            // mouse-pointer
    {"cursorarrow.motionlines", 0xF124},                // location-arrow
    {"display", 0xF108},                                // desktop
    {"display.2", 0xF108},                              // desktop
    {"display.trianglebadge.exclamationmark", 0xF26C},  // television
    {"doc", 0xF016},                                    // file-o
    {"doc.on.clipboard", 0xF0EA},                       // clipboard
    {"exclamationmark.circle.fill", 0xF06A},            // exclamation-circle
    {"exclamationmark.triangle.fill", 0xF071},          // exclamation-triangle
    {"eye", 0xF06E},                                    // eye
    {"eye.slash.fill", 0xF070},                         // eye-slash
    {"folder", 0xF07B},                                 // folder
    {"gamecontroller.fill", 0xF11B},                    // gamepad
    {"keyboard.badge.ellipsis", 0xF11C},                // keyboard-o
    {"lock.fill", 0xF023},                              // lock
    {"lock.open", 0xF09C},                              // unlock
    {"mic.fill", 0xF130},                               // microphone
    {"mic.slash", 0xF131},                              // microphone-slash
    {"slider.horizontal.3", 0xF1DE},                    // sliders
    {"speaker.slash.fill", 0xF026},                     // volume-off
    {"speaker.wave.2.fill", 0xF028},                    // volume-up
    {"waveform.path.ecg", 0xF21E},                      // heartbeat
    {"xmark", 0xF00D},                                  // times
    {"xmark.circle", 0xF05C},                           // times-circle-o
    {"xmark.circle.fill", 0xF057},                      // times-circle
}};

}  // namespace

std::span<const UISymbol> uiSymbolTable() { return kSymbols; }

std::optional<char32_t> uiSymbolGlyph(std::string_view name) {
  for (const auto& symbol : kSymbols) {
    if (symbol.name == name) return symbol.glyph;
  }
  return std::nullopt;
}

std::string uiSymbolText(std::string_view name) {
  const auto glyph = uiSymbolGlyph(name);
  if (!glyph) return {};
  // Every glyph lies in the private-use area of the basic plane: three bytes of UTF-8.
  const char32_t c = *glyph;
  return std::string{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (c & 0x3F))};
}

}  // namespace kelvarin
