/*
 * Turns UTF-8 text into code points in one forward pass. The lead byte sets the sequence length
 * and the first payload bits, and each continuation byte adds six more.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvarin {

template <typename Visit>
void forEachCodePoint(std::string_view text, Visit&& visit) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    int length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      c = lead & 0x07;
    } else {
      visit(kReplacement);
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text gives one U+FFFD and ends the walk.
    if (i + static_cast<std::size_t>(length) > text.size()) {
      visit(kReplacement);
      break;
    }
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      // For E2 82 AC, c goes 0x2, 0x82, 0x20AC.
      c = c << 6 | (next & 0x3F);
    }
    if (!valid) {
      visit(kReplacement);
      // Only the lead byte is skipped, so the byte that broke the sequence is read again as a
      // possible lead.
      ++i;
      continue;
    }
    visit(c);
    i += static_cast<std::size_t>(length);
  }
}

}  // namespace kelvarin
