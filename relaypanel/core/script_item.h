#pragma once
// What one item of a switching script means, without Qt.
//
// An item is classed by its first characters, in this order:
//   - "Stop": its first four characters are exactly Stop (so "Stopp" too; case
//     matters, "stop" and "STOP" are other items);
//   - "Endl": its first four characters are exactly Endl ("Endlos" too);
//   - pattern: its first character is 0 or 1;
//   - any other item, the empty item included.
// The item right after a pattern is its interval item and is never classed.
//
// A pattern sets all 32 relays: position p (1..32, from the left) drives card
// (p-1)/8 + 1 with the weight 2^(7 - (p-1)%8), so the first eight positions are
// card 1 from relay 8 down to relay 1, like the top row of the check box grid.
// Only the character 1 sets its bit; anything else, and a position the item
// does not reach, leaves it clear; characters after position 32 are ignored.
// Positions count characters: a well-formed UTF-8 sequence is one character,
// any other byte one character of its own, so a stray umlaut does not shift
// the relays after it.
//
// An interval item's leading number (relaylink/leading_number.h) becomes whole
// milliseconds, halves to even, as a signed 32-bit value; text after the number
// is ignored, and an item that does not begin with a number gives 0.

#include "relaylink/utf8_character.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace relaypanel {

enum class ItemKind { Stop, Endl, Pattern, Other };

ItemKind classify(std::string_view item);

// What a pattern item's characters come to. This is the one place that counts
// a pattern's positions: the step that sends the pattern and the script
// checker both read a pattern through it.
struct PatternReading {
    std::array<int, 4> relayBytes{}; // cards 1..4 (index 0..3)
    std::size_t characters = 0; // characters in the item, those after position 32 too
    // The first position (1..32) that holds a character other than 0 and 1.
    std::optional<std::size_t> firstOther;
};

PatternReading readPattern(std::string_view item);

// A pattern position is one character as relaylink reads UTF-8: the whole
// sequence when it is well-formed, else one byte.
using relaylink::characterLength;

// The item's leading number in whole milliseconds (halves to even), or nothing
// when that number lies outside the signed 32-bit range (or is not a number).
std::optional<std::int32_t> intervalMs(std::string_view item);

} // namespace relaypanel
