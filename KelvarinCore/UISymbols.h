#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvarin {

// A named interface symbol and the icon-font glyph (Fork Awesome) that draws it.
struct UISymbol {
  std::string_view name;
  char32_t glyph;
};

// The symbols the windows name, each with its glyph.
std::span<const UISymbol> uiSymbolTable();
// The glyph of a named symbol; none for a name the table does not hold.
std::optional<char32_t> uiSymbolGlyph(std::string_view name);
// The glyph as UTF-8 text, ready to draw with any interface font (the icon font is merged into each);
// empty for an unknown name.
std::string uiSymbolText(std::string_view name);

}  // namespace kelvarin
