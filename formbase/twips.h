#pragma once
// Twips, the unit the windows were drawn in: 1/1440 inch, so 15 twips are one
// pixel at 96 dots per inch. Places are measured from the top left corner of
// the client area. No Qt here, so the layout tables stay plain C++.

namespace formbase {

struct TwipsRect {
    int left;
    int top;
    int width;
    int height;
};

inline constexpr int kTwipsPerPixel = 15;

// Whole pixels, rounded down, as the windows have always been drawn.
constexpr int twipsToPixels(int twips)
{
    return twips / kTwipsPerPixel;
}

} // namespace formbase
