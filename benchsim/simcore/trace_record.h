#pragma once
// One line of a serial library trace (seriallib/trace.h, format version 1),
// taken apart: a run's header, a mark ("# lost N events", "# torn record
// above"), another comment, or an event with its time stamps, port, event
// word and arguments. Nothing here knows what the events mean.

#include <cstdint>
#include <string>
#include <string_view>

namespace benchsim {

// When an event happened, by the trace's two clocks.
struct TraceTime {
    std::string wall; // UTC, 2026-12-13T16:30:00.123456Z
    std::int64_t monoUs = 0; // the monotonic clock, microseconds
};

struct TraceRecord {
    enum class Kind {
        Blank,
        Header, // # relaybench-trace VERSION LIBRARY pid PID
        Lost, // # lost N events
        TornMark, // # torn record above
        Comment, // any other line starting with '#'
        Event,
        Bad, // none of these
    };
    Kind kind = Kind::Bad;
    // Header
    std::string version, library, pid;
    // Lost
    std::uint64_t lost = 0;
    // Event
    TraceTime time;
    int port = 0; // 1..99
    std::string portName; // COM1
    std::string event; // open, tx, ...
    std::string rest; // what follows the event word and its blank
};

// The highest port number a trace names (COM1 .. COM99).
inline constexpr int kMaxTracePort = 99;

TraceRecord parseTraceRecord(std::string_view text);

// The time of day of a wall-clock stamp, 16:30:00.123456.
std::string timeOfDay(const std::string& wall);

} // namespace benchsim
