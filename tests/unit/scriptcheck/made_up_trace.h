#pragma once
// Made-up traces of the relay panel's sends, for the tests of pendrel-check
// --trace: the serial library's trace format with the lines it writes.

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace relaybench::testing {

using Bytes = std::array<int, 4>;

// One send of the panel at ms after 500 s of the monotonic clock: four
// frames, card 1 to 4, five bytes each a microsecond apart. tornCard breaks
// that card's frame at its third byte.
struct Send {
    double ms;
    Bytes bytes;
    int port = 1;
    int tornCard = 0;
};

inline std::string traceOf(const std::vector<Send>& sends, const std::string& extra = "")
{
    std::string text = "# relaybench-trace 1 TALVO pid 42\n" + extra;
    for (const Send& s : sends) {
        long us = static_cast<long>(s.ms * 1000.0 + 0.5);
        for (int card = 1; card <= 4; ++card) {
            const int frame[5] = {27, card, card == s.tornCard ? 65 : 64, s.bytes[card - 1], 0};
            for (const int b : frame) {
                char line[120];
                std::snprintf(
                    line, sizeof line, "2026-12-13T10:00:%02ld.%06ldZ %ld.%06ld COM%d tx %02x\n",
                    us / 1000000 % 60, us % 1000000, 500 + us / 1000000, us % 1000000, s.port, b);
                text += line;
                ++us;
            }
        }
    }
    return text;
}

} // namespace relaybench::testing
