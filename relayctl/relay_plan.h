#pragma once
// What a switching call sends, worked out from the relay bytes relayctl knows
// and the words it was given, before anything goes on the line.
//
// The cards cannot be read back, so a card's relay byte is either known (the
// last byte relayctl sent it) or unknown. A frame always carries all eight
// relays, so switching single relays of an unknown card would have to guess
// the other seven: that is refused, unless
//   - all eight relays of the card are given (in any mix of words),
//   - a whole relay byte of the card is given (CARD=BYTE, pattern, off), or
//   - the caller says --assume-off: an unknown card is taken as all off.
// Words are applied left to right, so a later word about the same relay wins.
// A refusal refuses the whole call: nothing is sent to any card.

#include "benchfile/bench_file.h"
#include "relayctl/command_line.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace relayctl {

inline constexpr int kCards = 4;

// The relay byte of cards 1..4 (index 0..3), nothing where unknown.
using CardStates = std::array<std::optional<int>, kCards>;

struct SwitchPlan {
    CardStates after; // what the cards hold once the frames went out
    std::array<bool, kCards> send{}; // which cards get a frame (in card order)
    std::vector<int> refusedCards; // unknown cards given single relays: nothing is sent
};

SwitchPlan planSet(const CardStates& before, const std::vector<SwitchWord>& words, bool assumeOff);
// Four whole bytes (off, pattern): all four cards get a frame.
SwitchPlan planAllCards(const std::array<int, kCards>& bytes);

// The order of the plan's frames that keeps the bench file's interlocks in
// the state after every frame (benchfile::BenchFile::sendingOrder), or why
// none does. With assumeOff a card whose byte is not known counts as off for
// the check too, as it does for the plan.
benchfile::SendingOrder orderFrames(const benchfile::BenchFile& bench, const CardStates& before,
                                    const SwitchPlan& plan, bool assumeOff);
// For a refused order whose switch itself keeps the interlocks: that every
// order of its frames passes a state that does not, and after which card's
// frame card order does; empty otherwise.
std::string orderNote(const SwitchPlan& plan, const benchfile::SendingOrder& order);

// The four relay bytes of a pattern written as in a switching script (the
// panel's own pattern code), or nothing when the text is not a pattern item
// (it must begin with 0 or 1) or is longer than 32 characters.
std::optional<std::array<int, kCards>> patternBytes(const std::string& pattern, std::string& error);

} // namespace relayctl
