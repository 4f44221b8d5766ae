#pragma once
// A timing diagram of a checked switching script as an SVG picture: one lane
// per relay, labelled as the panel's grid is (R1 8 at the top .. R4 1 at the
// bottom), time in milliseconds along the bottom, a thin line at every step
// with the item's line number, and a red mark with the text of every warning
// where the run meets it.
//
// What it shows: the run from the click up to where it ends ("Stop", the end
// of the file), stalls, or starts over (the first "Endl": one loop). Before the
// first pattern a relay's state is unknown (the run sends nothing) and its lane
// is hatched. Each span in which a relay is on is one rect of class "on" with
// data-from and data-to in milliseconds, inside the lane's group (id
// "lane-R<card>-<relay>", data-card, data-relay), so a program can read the
// picture back as well as a person.
//
// The picture stays small whatever the script: it draws at most
// kMaxDrawnSteps steps (a run of more says "first N of M steps drawn" under
// the title and ends where the first step left out falls) and lists at most
// kMaxDrawnWarnings warnings ("and K more warnings"). Every text in it (the
// title, items, warnings) is valid UTF-8 that XML 1.0 accepts, whatever bytes
// the script holds (relaypanel/core/shown_text.h).

#include "scriptcheck/script_check.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

namespace scriptcheck {

inline constexpr std::size_t kMaxDrawnSteps = 300;
inline constexpr std::size_t kMaxDrawnWarnings = 40;

std::string timingSvg(const CheckResult& result, const std::string& title);

// Text for a picture: at most maxCharacters of it as relaypanel/core/shown_text.h shows it
// (valid UTF-8 that XML 1.0 accepts), with XML's own characters escaped.
std::string svgText(std::string_view text,
                    std::size_t maxCharacters = std::numeric_limits<std::size_t>::max());

// Begins a picture of width x height on a white ground: the XML prolog, the
// svg element and the style sheet given (CSS rules), numbers with one
// decimal from here on.
void openSvg(std::ostringstream& svg, int width, int height, std::string_view style);

// A tick spacing of 1, 2 or 5 times a power of ten that gives about eight
// ticks over span.
std::int64_t tickSpacing(std::int64_t span);

} // namespace scriptcheck
