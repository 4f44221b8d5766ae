#pragma once
// Direct control without a window: which check box drives which relay and the
// relay byte of one card from its row of boxes.
//
// The grid has four rows, one per relay card (address 1..4, top to bottom).
// Within a row the leftmost box is bit 7 (weight 128) and the rightmost bit 0
// (weight 1), so the rightmost box is relay 1 of the card. The box for card a
// and bit k is CheckN with N = 8(a-1)+k+1: Check1 is the top row's rightmost
// box, Check8 its leftmost.

#include <functional>
#include <string_view>

namespace relaypanel {

inline constexpr int kCardCount = 4;
inline constexpr int kBitsPerCard = 8;
inline constexpr int kCheckCount = kCardCount * kBitsPerCard;

// N of CheckN for card 1..4 and bit 0..7.
constexpr int checkNumber(int card, int bit)
{
    return kBitsPerCard * (card - 1) + bit + 1;
}

// The relay byte of a card: the sum of 2^k over the bits k whose box is ticked.
// isTicked is asked for box numbers N (1..32) of that card only, bit 0 first.
int relayByte(int card, const std::function<bool(int checkNumber)>& isTicked);

// Shown when the start-up search found no port that opens.
inline constexpr std::string_view kSearchFailureMessage = "COM Error";

inline constexpr int kTimer1IntervalMs = 100;
inline constexpr int kTimer2IntervalMs = 100;

} // namespace relaypanel
