#pragma once
// The relay assignment without a window: which entry of the input table an
// assignment text names, and relay card 1's relay byte from the eight texts and
// the table. No Qt.
//
// How it works: relay k+1 follows the input whose number the operator typed
// into text box k. The text's leading number t (relaylink/leading_number.h:
// blanks anywhere passed over, the full stop as decimal point in any locale)
// less one is n. Only when n is greater than -1 is it taken to a whole number
// i, an exact half going to the even neighbour, and entry i of InputState read;
// the relay is on when that entry equals 1. So "3" names entry 2 (input 3),
// "2.5" entry 2 as well (n = 1.5), "2,5" entry 1 (the comma ends the number),
// "1 2" entry 11, and "0", "-1", "", "a3" name no entry.
//
// A text whose n rounds to no entry of the 31-entry table names none either:
// numbers above 0 and below 0.5, above 31.5, and numbers of any size beyond,
// up to infinity ("1e400"). Such a relay stays off, like one that names entry
// 30, which no input writes. The table is never read outside 0..30.

#include "inputbridge/core/input_state.h"

#include <array>
#include <optional>
#include <string_view>

namespace inputbridge {

inline constexpr int kAssignmentCount = 8;
inline constexpr int kRelayCard = 1;

// The texts of the eight assignment boxes, relay 1's first.
using AssignmentTexts = std::array<std::string_view, kAssignmentCount>;

// The InputState entry (0..30) that an assignment text names, or nothing when
// it names none; the relay is off then.
std::optional<int> assignedEntry(std::string_view text);

// Relay card 1's relay byte (0..255): the sum of 2^k over the relays k whose
// text names an entry that equals 1.
int assignedRelayByte(const AssignmentTexts& texts, const InputState& table);

} // namespace inputbridge
