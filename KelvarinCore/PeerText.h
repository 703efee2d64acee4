#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvarin {

// How many characters of a peer's text a log line keeps.
inline constexpr std::size_t maxPeerTextCharacters = 256;

// A text that came from a peer (a device name, a reason, an error text), fit for one log line: every
// control character (C0, DEL, C1, the Unicode line and paragraph separators) and every byte that is not
// part of UTF-8 becomes a visible escape ("\n", "\x1B", "\u2028"), so the text cannot start a line of its
// own; every format character (bidirectional embeddings, overrides and isolates, zero-width characters, the
// byte-order mark: Unicode's category Cf) and every character that shows nothing where it stands (Unicode's
// default-ignorable code points, such as the Hangul fillers, the combining grapheme joiner and the variation
// selectors; every space but U+0020; the blank Braille pattern) becomes its code point ("\u202E", "\u3164",
// "\xA0", "\U000E0100"), so the text can neither turn the rest of the line around nor hide what it says, nor
// pass for another name or for none; and quotes and backslashes are escaped
// ("\'", "\"", "\\"), so the text cannot close the quotes it stands in and go on as the line's own words.
// After `maxPeerTextCharacters` characters the rest is left out, and the line says how many bytes.
std::string peerText(std::string_view text);

// A text as `peerText` writes it, held to `maxBytes` bytes for a line that must stay short whatever a peer
// chose (escapes make a character up to ten bytes): a longer one keeps what fits before "…", cut between
// characters and never inside an escape. Unchanged when it fits.
std::string cutPeerText(std::string_view logged, std::size_t maxBytes);

// A text that came from a peer as the interface shows it (a notice, a reason, a name): unchanged up to
// `maxPeerTextCharacters` characters; a longer one keeps that many, cut between characters, and ends in "…".
// A byte that is not part of UTF-8 counts as one character.
std::string shortPeerText(std::string_view text);

}  // namespace kelvarin
