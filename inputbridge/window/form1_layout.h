#pragma once
// The bridge window Form1 as it was drawn: every control's place in twips
// (1/1440 inch) from the top left corner of the client area, and the four port
// buttons with the mode text each one opens. At 96 dots per inch 15 twips are
// one pixel; the window converts with formbase::toPixels.
//
// Rows: row r of a column holds Check1(first + r), and Text1(r) and Label1(r)
// sit on row r at the right (the text box names the input relay r+1 follows).

#include "formbase/port_button.h"
#include "formbase/twips.h"

#include <array>
#include <string_view>

namespace inputbridge {

using formbase::PortButton;
using formbase::TwipsRect;

inline constexpr int kTextCount = 8;
inline constexpr int kPortCount = 4;

inline constexpr int kClientWidthTwips = 6600;
inline constexpr int kClientHeightTwips = 3855;
inline constexpr int kRowTopTwips = 240;
inline constexpr int kRowStepTwips = 360;

constexpr int rowTopTwips(int row)
{
    return kRowTopTwips + kRowStepTwips * row;
}

// Check1(index), index 0..29: four columns of eight (the last of six), each
// box as wide as its caption needs.
constexpr TwipsRect checkBoxTwips(int index)
{
    constexpr int kColumnLefts[4] = {360, 1200, 2040, 3120};
    const int column = index / 8;
    int width = 735;
    if (column == 0)
        width = 495;
    else if (column == 1)
        width = (index == 8 || index == 15) ? 735 : 855;
    else if (column == 2)
        width = index == 16 ? 735 : (index == 23 ? 975 : 855);
    return {kColumnLefts[column], rowTopTwips(index - 8 * column), width, 255};
}

// Text1(row), row 0..7.
constexpr TwipsRect textBoxTwips(int row)
{
    return {4320, rowTopTwips(row), 615, 285};
}

// Label1(row), row 0..7: "> Relais row+1"; Label1(1) is taller than the others.
constexpr TwipsRect relayLabelTwips(int row)
{
    return {5040, rowTopTwips(row), 975, row == 1 ? 375 : 255};
}

// Shown when a port does not open, at load or on a port button.
inline constexpr std::string_view kPortErrorMessage = "COM Interface Error";

// The input module's line: 9600 baud, no parity, 8 data bits, 1 stop bit.
inline constexpr int kBridgeStopBits = 1;

inline constexpr std::array<PortButton, kPortCount> kPortButtons{{
    {"CommandCOM1", "COM1", 1, kBridgeStopBits, {120, 3240, 735, 375}, kPortErrorMessage},
    {"CommandCOM2", "COM2", 2, kBridgeStopBits, {1080, 3240, 735, 375}, kPortErrorMessage},
    {"CommandCOM3", "COM3", 3, kBridgeStopBits, {2040, 3240, 735, 375}, kPortErrorMessage},
    {"CommandCOM4", "COM4", 4, kBridgeStopBits, {3000, 3240, 855, 375}, kPortErrorMessage},
}};

} // namespace inputbridge
