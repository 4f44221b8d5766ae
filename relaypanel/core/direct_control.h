#pragma once
// Direct control without a window: which check box drives which relay, the
// relay byte of one card from its row of boxes, and the four port buttons.
//
// The grid has four rows, one per relay card (address 1..4, top to bottom).
// Within a row the leftmost box is bit 7 (weight 128) and the rightmost bit 0
// (weight 1), so the rightmost box is relay 1 of the card. The box for card a
// and bit k is CheckN with N = 8(a-1)+k+1: Check1 is the top row's rightmost
// box, Check8 its leftmost.

#include <array>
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

struct PortButton {
    std::string_view name; // objectName of the option button
    std::string_view caption;
    const char* modeText; // what OPENCOM is given
    std::string_view failureMessage;
};

inline constexpr std::array<PortButton, 4> kPortButtons{{
    {"Option1", "COM1", "COM1:9600,N,8,2", "COM1 Error"},
    {"Option2", "COM2", "COM2:9600,N,8,2", "COM2 Error"},
    {"Option3", "COM3", "COM3:9600,N,8,2", "COM3 Error"},
    {"Option4", "COM4", "COM4:9600,N,8,2", "COM4 Error"},
}};

// Shown when the start-up search found no port that opens.
inline constexpr std::string_view kSearchFailureMessage = "COM Error";

inline constexpr int kTimer1IntervalMs = 100;
inline constexpr int kTimer2IntervalMs = 100;

} // namespace relaypanel
