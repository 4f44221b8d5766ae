/*
 * Renders the plan and a traced run as one SVG picture, as text. comparisonSvg fixes a time origin
 * and an end, then turns each drawn step's planned byte and each kept trace frame into per-lane
 * change lists. onSpans and differences reduce those lists to spans, which are drawn as rects; the
 * step marks, the summary line and the time axis follow. All times stay in microseconds from the
 * origin until msText writes them as milliseconds, and x() maps them onto the 900-pixel plot.
 */
#include "scriptcheck/comparison_svg.h"

#include "scriptcheck/timing_svg.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

namespace scriptcheck {

namespace {

// Layout in pixels: the plot starts 70 px from the left and 64 px from the top, its 32 lanes of 20
// px make it 640 px high, and 44 px below it hold the time axis.
constexpr int kLeft = 70;
constexpr int kTop = 64;
constexpr int kPlotWidth = 900;
constexpr int kLaneHeight = 20;
constexpr int kLanes = 32;
constexpr int kPlotHeight = kLanes * kLaneHeight;
constexpr int kAxisHeight = 44;

// A relay's state over time: (time in microseconds, on) from each change on;
// unknown before the first.
using Changes = std::vector<std::pair<std::int64_t, bool>>;

// A stretch of time [from, to) in microseconds from the picture's origin.
struct Span {
    std::int64_t from, to;
};

// Builds a lane's on spans, cut at end. A span opens at an off-to-on change and closes at the next
// on-to-off one, a repeat of the same state changes nothing, and the time before the first change
// counts as off. Changes are walked in vector order, and the walk stops at the first one at or
// after end. Example: (0,on),(50,on),(100,off),(200,on) with end 300 gives [0,100] and [200,300].
std::vector<Span> onSpans(const Changes& changes, std::int64_t end)
{
    // A flag and a time rather than an optional: gcc 12 at -O1 under
    // ThreadSanitizer takes the optional's value for possibly unset.
    std::vector<Span> spans;
    bool isOn = false;
    std::int64_t since = 0;
    for (const auto& [t, on] : changes) {
        if (t >= end)
            break;
        if (on && !isOn) {
            isOn = true;
            since = t;
        } else if (!on && isOn) {
            spans.push_back({since, t});
            isOn = false;
        }
    }
    // A relay still on at end gets a span up to end, so it reaches the plot's right edge.
    if (isOn)
        spans.push_back({since, end});
    return spans;
}

// Where both are known and differ.
std::vector<Span> differences(const Changes& a, const Changes& b, std::int64_t end)
{
    // Every change time of either side is a point where the comparison may flip; sorted and
    // deduplicated, consecutive points bound the stretches that are checked.
    std::vector<std::int64_t> points;
    for (const auto& c : a)
        points.push_back(c.first);
    for (const auto& c : b)
        points.push_back(c.first);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    // The state at t is the last change at or before t, in vector order, and nothing before the
    // first change, so a side whose state is unknown never counts as differing.
    const auto stateAt = [](const Changes& changes, std::int64_t t) -> std::optional<bool> {
        std::optional<bool> state;
        for (const auto& c : changes) {
            if (c.first > t)
                break;
            state = c.second;
        }
        return state;
    };
    std::vector<Span> spans;
    for (std::size_t i = 0; i < points.size() && points[i] < end; ++i) {
        // Each stretch runs to the next point or to end, whichever comes first. Example: a
        // (0,on),(100,off), b (20,on),(150,off), end 200: at 0 b is unknown, at 20 both are on, at
        // 100 a is off while b is on, and at 150 both are off, so the only span is [100,150].
        const std::int64_t to = i + 1 < points.size() ? std::min(points[i + 1], end) : end;
        const auto x = stateAt(a, points[i]), y = stateAt(b, points[i]);
        if (x && y && *x != *y) {
            // A stretch starting where the last span ended extends that span, so one continuous
            // difference becomes one rect.
            if (!spans.empty() && spans.back().to == points[i])
                spans.back().to = to;
            else
                spans.push_back({points[i], to});
        }
    }
    return spans;
}

// Microseconds written as milliseconds with three decimals: 1500 becomes 1.500.
std::string msText(std::int64_t us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(us) / 1000.0);
    return text;
}

} // namespace

std::string comparisonSvg(const Comparison& c, const Plan& plan, const TracedRun& run,
                          const std::string& title)
{
    // Times are drawn relative to the onset of the run's send at c.anchor when a match was found,
    // else relative to the trace's own zero.
    const std::int64_t origin = c.found ? run.sends[c.anchor].onsetUs : 0;
    const std::size_t drawnSteps = std::min(c.steps.size(), kMaxDrawnSteps);
    // Where the picture ends: where the first step left out is planned, else
    // a hold after the last step (as long as the one before it, 100 ms at least).
    std::int64_t end = 100000;
    // Stays empty when everything fits; otherwise it is the note shown at the top right.
    std::string leftOut;
    if (drawnSteps < c.steps.size()) {
        end = c.steps[drawnSteps].plannedUs;
        leftOut = "first " + std::to_string(drawnSteps) + " of " + std::to_string(c.steps.size())
            + " steps drawn";
    } else if (!c.steps.empty()) {
        const std::int64_t last = c.steps.back().plannedUs;
        // Example: steps planned at 0 and 250 ms give a 250 ms hold and an end at 500 ms, while
        // steps at 0 and 30 ms get the 100 ms minimum and end at 130 ms.
        const std::int64_t hold
            = c.steps.size() > 1 ? last - c.steps[c.steps.size() - 2].plannedUs : 100000;
        end = last + std::max<std::int64_t>(hold, 100000);
    }
    // The trace's frames within the picture, at most kMaxDrawnFrames of them.
    std::vector<const ActualFrame*> frames;
    for (const ActualFrame& f : run.frames) {
        const std::int64_t t = f.timeUs - origin;
        // A frame at or after end is skipped and the walk goes on, so later frames in the list are
        // still looked at.
        if (t >= end)
            continue;
        // Frames before the origin do not count against the limit. Once kMaxDrawnFrames are kept,
        // the next frame inside the picture cuts it: end moves back to that frame's time, and its
        // note replaces any note about steps.
        if (t >= 0 && frames.size() >= kMaxDrawnFrames) {
            end = t;
            leftOut = "frames after " + msText(t) + " ms not drawn";
            break;
        }
        frames.push_back(&f);
    }

    std::array<Changes, kLanes> planned, actual;
    for (int lane = 0; lane < kLanes; ++lane) {
        // Lane 0 is card 1 bit 7 and lane 8 is card 2 bit 7: eight lanes per card, highest bit
        // first, which matches the label relay = bit + 1 below.
        const int card = lane / 8 + 1, bit = 7 - lane % 8;
        // Step k's planned pattern is byte card-1 of the plan's k-th send, and it takes effect at
        // the step's planned time.
        for (std::size_t k = 0; k < drawnSteps; ++k)
            planned[static_cast<std::size_t>(lane)].push_back(
                {c.steps[k].plannedUs,
                 ((plan.sends[k].bytes[static_cast<std::size_t>(card - 1)] >> bit) & 1) != 0});
        // Only this lane's card's frames count, and a frame from before the origin is placed at 0.
        for (const ActualFrame* f : frames)
            if (f->card == card)
                actual[static_cast<std::size_t>(lane)].push_back(
                    {std::max<std::int64_t>(f->timeUs - origin, 0), ((f->byte >> bit) & 1) != 0});
    }

    // Times are clamped to 0..end, and end is taken as at least 1 so the division never uses zero.
    // Example: with end 500000, 250000 maps to 70 + 450 = 520.
    const auto x = [end](std::int64_t us) {
        return kLeft
            + static_cast<double>(std::clamp<std::int64_t>(us, 0, end)) * kPlotWidth
            / static_cast<double>(std::max<std::int64_t>(end, 1));
    };
    // 1120 by 778 pixels, leaving 150 px free right of the plot and 30 px below the axis.
    const int width = kLeft + kPlotWidth + 150;
    const int height = kTop + kPlotHeight + kAxisHeight + 30;
    std::ostringstream svg;
    openSvg(svg, width, height,
            ".plan{fill:#81c784}.actual{fill:#1b5e20}.differs{fill:#e53935;opacity:0.45}"
            ".lane{fill:#f4f4f4}.step{stroke:#90a4ae;stroke-width:1;stroke-dasharray:2,3}"
            ".cardsep{stroke:#555;stroke-width:1}");
    svg << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << kLeft << "\" y=\"18\" font-size=\"14\" font-weight=\"bold\">"
        << svgText(title) << "</text>\n";
    char summary[200];
    std::snprintf(summary, sizeof summary,
                  "%zu steps planned, %zu found, %zu missed, %zu sent twice, %zu not in the plan; "
                  "onset error max %.3f ms",
                  c.steps.size(), c.matched, c.missed, c.twice, c.notInPlan.size(), c.maxMs);
    svg << "<text class=\"summary\" x=\"" << kLeft << "\" y=\"34\">" << svgText(summary)
        << "</text>\n";
    if (!leftOut.empty())
        svg << "<text class=\"leftout\" x=\"" << kLeft + kPlotWidth << "\" y=\"34\" "
            << "text-anchor=\"end\" fill=\"#c62828\">" << svgText(leftOut) << "</text>\n";

    // Each rect carries its times in milliseconds so programs can read the picture back; a width
    // of at least 1 px keeps very short spans visible.
    const auto rects = [&](const char* kind, const std::vector<Span>& spans, int y, int h) {
        for (const Span& s : spans)
            svg << "<rect class=\"" << kind << "\" data-from=\"" << msText(s.from)
                << "\" data-to=\"" << msText(s.to) << "\" x=\"" << x(s.from) << "\" y=\"" << y
                << "\" width=\"" << std::max(1.0, x(s.to) - x(s.from)) << "\" height=\"" << h
                << "\"/>\n";
    };
    for (int lane = 0; lane < kLanes; ++lane) {
        const int card = lane / 8 + 1, relay = 8 - lane % 8;
        const int y = kTop + lane * kLaneHeight;
        const auto& p = planned[static_cast<std::size_t>(lane)];
        const auto& a = actual[static_cast<std::size_t>(lane)];
        svg << "<g id=\"lane-R" << card << '-' << relay << "\" data-card=\"" << card
            << "\" data-relay=\"" << relay << "\">\n"
            << "<rect class=\"lane\" x=\"" << kLeft << "\" y=\"" << y + 1 << "\" width=\""
            << kPlotWidth << "\" height=\"" << kLaneHeight - 2 << "\"/>\n"
            << "<text x=\"" << kLeft - 8 << "\" y=\"" << y + kLaneHeight - 6
            << "\" text-anchor=\"end\">R" << card << ' ' << relay << "</text>\n";
        // The plan fills the lane's upper 8 px and the trace its lower 8 px; the difference covers
        // the whole lane and is drawn last, so it lies over both.
        rects("plan", onSpans(p, end), y + 2, kLaneHeight / 2 - 2);
        rects("actual", onSpans(a, end), y + kLaneHeight / 2, kLaneHeight / 2 - 2);
        rects("differs", differences(p, a, end), y + 1, kLaneHeight - 2);
        svg << "</g>\n";
        // A separator follows every eighth lane, between cards, but none follows the last lane.
        if (lane % 8 == 7 && lane != kLanes - 1)
            svg << "<line class=\"cardsep\" x1=\"" << kLeft - 40 << "\" x2=\"" << kLeft + kPlotWidth
                << "\" y1=\"" << y + kLaneHeight << "\" y2=\"" << y + kLaneHeight << "\"/>\n";
    }

    const int plotBottom = kTop + kPlotHeight;
    const auto mark = [&](const char* kind, std::int64_t t, const std::string& label,
                          const char* colour, const std::string& tip,
                          std::optional<std::size_t> step) {
        // data-step is 1-based, matching the "step N" text in the tip.
        svg << "<g class=\"" << kind << "\" data-time=\"" << msText(t) << "\"";
        if (step)
            svg << " data-step=\"" << *step + 1 << "\"";
        svg << "><line x1=\"" << x(t) << "\" x2=\"" << x(t) << "\" y1=\"" << kTop - 12 << "\" y2=\""
            << plotBottom << "\" stroke=\"" << colour << "\" stroke-width=\"1\"/><text x=\"" << x(t)
            << "\" y=\"" << kTop - 14 << "\" text-anchor=\"middle\" font-weight=\"bold\" fill=\""
            << colour << "\">" << label << "</text><title>" << svgText(tip) << "</title></g>\n";
    };
    for (std::size_t k = 0; k < drawnSteps; ++k) {
        const StepComparison& s = c.steps[k];
        const std::string step = "step " + std::to_string(k + 1);
        // A step without an onset error counts as missed, and that is checked before sent-twice; a
        // step matched once gets only a dashed line.
        if (!s.errorUs)
            mark("missed", s.plannedUs, "x", "#c62828", step + " missed", k);
        else if (s.sends > 1)
            mark("twice", s.plannedUs, "2x", "#ef6c00",
                 step + " sent " + std::to_string(s.sends) + " times", k);
        else
            svg << "<line class=\"step\" x1=\"" << x(s.plannedUs) << "\" x2=\"" << x(s.plannedUs)
                << "\" y1=\"" << kTop << "\" y2=\"" << plotBottom << "\"/>\n";
    }
    for (const std::size_t i : c.notInPlan) {
        // A send outside the plan that lies before the origin is still marked, pinned to the left
        // edge by x().
        const std::int64_t t = run.sends[i].onsetUs - origin;
        if (t < end)
            mark("notinplan", t, "?", "#6a1b9a", "a send not in the plan", std::nullopt);
    }
    for (const TraceNote& n : run.notes) {
        const std::int64_t t = n.timeUs - origin;
        // Trace notes outside 0..end are left off the picture.
        if (t >= 0 && t < end)
            mark("note", t, "!", "#616161", n.text, std::nullopt);
    }

    // The axis counts whole milliseconds, at least 1, with ticks every tickSpacing(endMs) starting
    // at 0.
    const std::int64_t endMs = std::max<std::int64_t>(end / 1000, 1);
    const std::int64_t spacing = tickSpacing(endMs);
    svg << "<line x1=\"" << kLeft << "\" x2=\"" << kLeft + kPlotWidth << "\" y1=\"" << plotBottom
        << "\" y2=\"" << plotBottom << "\" stroke=\"black\"/>\n";
    for (std::int64_t t = 0; t <= endMs; t += spacing)
        svg << "<line x1=\"" << x(t * 1000) << "\" x2=\"" << x(t * 1000) << "\" y1=\"" << plotBottom
            << "\" y2=\"" << plotBottom + 5 << "\" stroke=\"black\"/><text x=\"" << x(t * 1000)
            << "\" y=\"" << plotBottom + 17 << "\" text-anchor=\"middle\">" << t << "</text>\n";
    svg << "<text x=\"" << kLeft + kPlotWidth << "\" y=\"" << plotBottom + 32
        << "\" text-anchor=\"end\">time from the run's first frame (ms)</text>\n"
        << "<text x=\"" << kLeft << "\" y=\"" << plotBottom + 32
        << "\">upper half of a lane: the plan; lower half: the trace; red: they differ</text>\n"
        << "</svg>\n";
    return svg.str();
}

} // namespace scriptcheck
