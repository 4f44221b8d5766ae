#pragma once
// Text from outside as it is shown to a person: every program's messages on
// standard error (arguments, file names, addresses, environment settings,
// script items, what the system said), pendrel-check's listing, warnings and
// picture, relayctl's lines while it runs a script, benchsim's replies.
// Always valid UTF-8 that XML 1.0 accepts, one line whatever the text holds.
//
// A well-formed UTF-8 character is shown as it is. Every other byte (Latin-1,
// a broken sequence, a stray continuation byte, the NULs of UTF-16) and every
// control character (C0 with the line feed, carriage return, ESC and BEL
// among them, DEL, C1, and U+FFFE and U+FFFF, which XML forbids) is shown as
// \xNN per byte, so what the text holds can still be read off, a terminal or
// the system log is never sent a control sequence, and one message stays one
// line. The characters are those of the pattern positions (characterLength),
// so the n-th shown character of a pattern is its n-th position, and a bound
// on characters never cuts one in half.
//
// This is the one function that shows odd text; nothing else escapes or
// replaces bytes for a person.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace relaylink {

// At most maxCharacters characters of text, then "..." when more follow.
std::string shownText(std::string_view text,
                      std::size_t maxCharacters = std::numeric_limits<std::size_t>::max());

// The same, in double quotes.
std::string quotedText(std::string_view text, std::size_t maxCharacters = 40);

} // namespace relaylink
