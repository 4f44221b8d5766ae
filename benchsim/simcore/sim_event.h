#pragma once
// One thing that happened on a simulated line, as benchsim reports it: on
// standard output as "<ms> L<line> <kind> <args...>", in the record file as a
// CSV row, and to the window.

#include <cstdint>
#include <string>
#include <vector>

namespace benchsim {

// Nanoseconds since the simulator started (steady clock).
using TimeNs = std::int64_t;

struct SimEvent {
    TimeNs time = 0;
    int line = 1;
    std::string kind; // frame, card, query, event, sent, error, hangup, bad, state
    std::vector<std::string> args; // an argument may hold blanks (error texts)
};

// "1234.567 L1 frame 1 64" (no line end).
std::string formatEventLine(const SimEvent& event);

// "1234.567,1,frame,1 64" (no line end); the args field is quoted when needed.
std::string formatEventCsv(const SimEvent& event);
inline constexpr const char* kCsvHeader = "time_ms,line,kind,args";

} // namespace benchsim
