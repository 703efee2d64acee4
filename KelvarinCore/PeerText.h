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
// own; every character that could turn the rest of the line around or hide in it (`hidesOrTurns`) and every
// space but U+0020 becomes its code point ("\u202E", "\u3164", "\xA0", "\U000E0100"), so the text can
// neither turn the line around nor hide what it says, nor pass for another name or for none; and the
// quotation marks of every script and backslashes are escaped ("\'", "\"", "\\", "\u2019", "\uFF07"), so the
// text cannot close the quotes it stands in, or seem to open or close others, and go on as the line's own
// words. After `maxPeerTextCharacters` characters the rest is left out, and the line says how many bytes.
std::string peerText(std::string_view text);

// The first `characters` characters of a text from a peer (a byte that is not part of UTF-8 counts as one),
// written as `peerText` writes them, and nothing of the rest.
std::string peerTextStart(std::string_view text, std::size_t characters);

// A relay session as a log line names it: the first six characters of its token, which comes from the relay,
// written as `peerTextStart` writes them.
std::string relayTokenText(std::string_view token);

// Whether a character could turn the rest of a line around or hide in it: the format characters
// (bidirectional embeddings, overrides and isolates, zero-width characters, the byte-order mark: Unicode's
// category Cf); whatever shows nothing where it stands (Unicode's default-ignorable code points, such as the
// Hangul fillers, the combining grapheme joiner and the variation selectors; the blank Braille pattern, the
// Khitan filler, the null notehead, the object replacement character); and whatever is no character at all
// (unassigned code points, noncharacters, private-use characters, surrogates). Received file names have
// these made "_", and the log writes them as their code points.
bool hidesOrTurns(char32_t codePoint);

// A text from a peer with every character that could hide in it or turn it around (`hidesOrTurns`), every
// control character (C0, DEL, C1, the line and paragraph separators) and every byte that is not part of
// UTF-8 replaced by `replacement`, one for each: a received file's name as the disk keeps it, so that it
// reads as it looks. Spaces, quotes and every other character are kept.
std::string visibleText(std::string_view text, char replacement);

// A text as `peerText` writes it, held to `maxBytes` bytes for a line that must stay short whatever a peer
// chose (escapes make a character up to ten bytes): a longer one keeps what fits before "…", cut between
// characters and never inside an escape. Unchanged when it fits.
std::string cutPeerText(std::string_view logged, std::size_t maxBytes);

// A text that came from a peer as the interface shows it (a notice, a reason, a name): unchanged up to
// `maxPeerTextCharacters` characters; a longer one keeps that many, cut between characters, and ends in "…".
// A byte that is not part of UTF-8 counts as one character.
std::string shortPeerText(std::string_view text);

}  // namespace kelvarin
