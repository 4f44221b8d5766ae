/*
 * Takes one trace line apart without knowing what events mean: '#' lines become a header, a lost
 * count, a torn mark or a comment; any other line must carry a wall stamp, a monotonic stamp, a
 * port COM1..COM99 and an event word to become an Event, and anything else stays Bad.
 */
#include "benchsim/simcore/trace_record.h"

#include <cctype>

namespace benchsim {

namespace {

// The next field up to a blank; text moves past it and its blank.
std::string_view field(std::string_view& text)
{
    const auto blank = text.find(' ');
    const std::string_view f = text.substr(0, blank);
    // Without a blank the whole rest is the field and text ends empty, so fields past the end come
    // out empty; two blanks in a row give an empty field.
    text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
    return f;
}

bool allDigits(std::string_view s)
{
    if (s.empty())
        return false;
    for (const char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// "12345.678901": seconds and exactly six decimals, as the writer puts them.
bool readMono(std::string_view s, std::int64_t& us)
{
    const auto dot = s.find('.');
    // At most twelve digits of seconds plus six of microseconds make 18 digits, which fit in
    // int64_t; "12345.678901" gives 12345678901.
    if (dot == std::string_view::npos || s.size() - dot - 1 != 6 || dot > 12)
        return false;
    const std::string_view seconds = s.substr(0, dot), micros = s.substr(dot + 1);
    if (!allDigits(seconds) || !allDigits(micros))
        return false;
    std::int64_t v = 0;
    for (const char c : seconds)
        v = v * 10 + (c - '0');
    for (const char c : micros)
        v = v * 10 + (c - '0');
    us = v;
    return true;
}

// "2026-12-13T16:30:00.123456Z"
bool looksLikeWall(std::string_view s)
{
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (s.size() != kShape.size())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
        if (kShape[i] == 'd' ? !digit : s[i] != kShape[i])
            return false;
    }
    return true;
}

} // namespace

std::string timeOfDay(const std::string& wall)
{
    // "2026-12-13T16:30:00.123456Z" gives "16:30:00.123456"; text without a 'T' comes back
    // unchanged.
    const auto t = wall.find('T');
    if (t == std::string::npos)
        return wall;
    std::string s = wall.substr(t + 1);
    if (!s.empty() && s.back() == 'Z')
        s.pop_back();
    return s;
}

TraceRecord parseTraceRecord(std::string_view text)
{
    TraceRecord r;
    if (text.empty()) {
        r.kind = TraceRecord::Kind::Blank;
        return r;
    }
    if (text[0] == '#') {
        std::string_view rest = text;
        field(rest); // "#"
        const std::string_view magic = field(rest);
        if (magic == "relaybench-trace") {
            r.kind = TraceRecord::Kind::Header;
            // Missing header fields come out empty rather than failing the line.
            r.version = field(rest);
            r.library = field(rest);
            field(rest); // "pid"
            r.pid = field(rest);
        } else if (magic == "lost") {
            const std::string_view count = field(rest);
            r.kind = TraceRecord::Kind::Comment;
            // Up to 18 digits always fit in uint64_t; a longer or non-numeric count leaves the
            // line a plain comment.
            if (allDigits(count) && count.size() <= 18) {
                r.kind = TraceRecord::Kind::Lost;
                for (const char c : count)
                    r.lost = r.lost * 10 + static_cast<std::uint64_t>(c - '0');
            }
        } else if (text == "# torn record above") {
            r.kind = TraceRecord::Kind::TornMark;
        } else {
            r.kind = TraceRecord::Kind::Comment;
        }
        return r;
    }
    std::string_view rest = text;
    const std::string_view wall = field(rest);
    const std::string_view mono = field(rest);
    const std::string_view port = field(rest);
    const std::string_view event = field(rest);
    // Any failed check returns r with its kind still Bad.
    if (!looksLikeWall(wall) || !readMono(mono, r.time.monoUs) || event.empty() || port.size() < 4
        || port.size() > 5 || port.substr(0, 3) != "COM" || !allDigits(port.substr(3)))
        return r;
    // Ports have one or two digits; a leading zero (COM0, COM05) is refused below, so each port
    // has one spelling, and COM12 gives 12.
    const int number = port.size() == 4 ? port[3] - '0' : (port[3] - '0') * 10 + (port[4] - '0');
    if (number < 1 || number > kMaxTracePort || port[3] == '0')
        return r;
    r.kind = TraceRecord::Kind::Event;
    r.time.wall = wall;
    r.port = number;
    r.portName = port;
    r.event = event;
    r.rest = rest;
    return r;
}

} // namespace benchsim
