#pragma once
// Where every control of the relay panel sits, in twips (1/1440 inch) from the
// top left corner of the client area, as the window was drawn. At 96 dots per
// inch 15 twips are one pixel; the window converts with formbase::toPixels.

#include "relaypanel/core/direct_control.h"
#include "formbase/twips.h"

namespace relaypanel {

using formbase::TwipsRect;

inline constexpr int kClientWidthTwips = 4335;
inline constexpr int kClientHeightTwips = 3360;
// Where the window was stored on the screen (its outer top left corner).
inline constexpr int kWindowLeftTwips = 1590;
inline constexpr int kWindowTopTwips = 1500;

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

// The port button of index 0..3 (Option1..Option4), one row, left to right.
constexpr TwipsRect portButtonTwips(int index)
{
    return {360 + 960 * index, 1800, 855, 255};
}

inline constexpr TwipsRect kCommand2Twips{600, 2160, 3015, 495};
inline constexpr TwipsRect kCommand1Twips{600, 2760, 3015, 495};

} // namespace relaypanel
