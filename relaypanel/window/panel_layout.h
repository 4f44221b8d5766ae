#pragma once
// Where every control of the relay panel sits, in twips (1/1440 inch) from the
// top left corner of the client area, as the window was drawn, and the four
// port buttons with the port each one opens. At 96 dots per inch 15 twips
// are one pixel; the window converts with formbase::toPixels.

#include "relaypanel/core/direct_control.h"
#include "formbase/port_button.h"
#include "formbase/twips.h"

#include <array>

namespace relaypanel {

using formbase::PortButton;
using formbase::TwipsRect;

inline constexpr int kClientWidthTwips = 4335;
inline constexpr int kClientHeightTwips = 3360;

inline constexpr int kBoxSizeTwips = 255;

// The row label of card 1..4 ("R1".."R4"), left of its row.
constexpr TwipsRect rowLabelTwips(int card)
{
    return {120, 120 + 360 * (card - 1), kBoxSizeTwips, kBoxSizeTwips};
}

// The check box of card 1..4 and bit 0..7: bit 7 leftmost.
constexpr TwipsRect checkBoxTwips(int card, int bit)
{
    return {3840 - 480 * bit, 120 + 360 * (card - 1), kBoxSizeTwips, kBoxSizeTwips};
}

// The relay cards' line: 9600 baud, no parity, 8 data bits, 2 stop bits.
inline constexpr int kPanelStopBits = 2;

// The option buttons Option1..Option4, one row, left to right.
inline constexpr std::array<PortButton, 4> kPortButtons{{
    {"Option1", "COM1", 1, kPanelStopBits, {360, 1800, 855, 255}, "COM1 Error"},
    {"Option2", "COM2", 2, kPanelStopBits, {1320, 1800, 855, 255}, "COM2 Error"},
    {"Option3", "COM3", 3, kPanelStopBits, {2280, 1800, 855, 255}, "COM3 Error"},
    {"Option4", "COM4", 4, kPanelStopBits, {3240, 1800, 855, 255}, "COM4 Error"},
}};

inline constexpr TwipsRect kCommand2Twips{600, 2160, 3015, 495};
inline constexpr TwipsRect kCommand1Twips{600, 2760, 3015, 495};

} // namespace relaypanel
