// Serial library trace lines as the decoder and the waveform tests write them.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace tracelines {

using Lines = std::vector<std::string>;

// A trace line at `us` microseconds after 10:00:00 (500 s of the monotonic
// clock) on COM`port`.
inline std::string at(long us, int port, const std::string& event)
{
    char text[200];
    std::snprintf(text, sizeof text, "2026-12-13T10:00:00.%06ldZ %ld.%06ld COM%d %s", us % 1000000,
                  500 + us / 1000000, us % 1000000, port, event.c_str());
    return text;
}

// Sent bytes, one line each, from microsecond `us` on.
inline Lines tx(long us, int port, std::initializer_list<int> bytes)
{
    Lines out;
    for (int b : bytes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "tx %02x", b);
        out.push_back(at(us++, port, hex));
    }
    return out;
}

inline Lines join(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

} // namespace tracelines
