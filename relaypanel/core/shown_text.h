#pragma once
// Script text as it is shown to a person: pendrel-check's listing, warnings and
// picture, and relayctl's lines while it runs a script. Always valid UTF-8
// that XML 1.0 accepts, whatever the file holds.
//
// A well-formed UTF-8 character is shown as it is. Every other byte (Latin-1,
// a broken sequence, a stray continuation byte, the NULs of UTF-16) and every
// control character (C0, DEL, C1, and U+FFFE and U+FFFF, which XML forbids) is
// shown as \xNN per byte, so what the file holds can still be read off and a
// terminal is never sent a control sequence. The characters are those of the
// pattern positions (characterLength), so the n-th shown character of a
// pattern is its n-th position, and a bound on characters never cuts one in
// half.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace relaypanel {

// At most maxCharacters characters of text, then "..." when more follow.
std::string shownText(std::string_view text,
                      std::size_t maxCharacters = std::numeric_limits<std::size_t>::max());

// The same, in double quotes.
std::string quotedText(std::string_view text, std::size_t maxCharacters = 40);

} // namespace relaypanel
