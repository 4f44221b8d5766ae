#pragma once
// Writes benchsim's standard output and its record file: start-up lines, then
// one line per event, each flushed at once so a reader sees it when it happens.
// A reader that went away (EPIPE) does not stop the simulator.

#include "sim_event.h"

#include <cstdio>
#include <string>

namespace benchsim {

class EventOutput {
public:
    // recordPath empty: no record file. Throws std::runtime_error when the
    // record file cannot be created.
    EventOutput(std::FILE* out, bool quiet, const std::string& recordPath);
    ~EventOutput();
    EventOutput(const EventOutput&) = delete;
    EventOutput& operator=(const EventOutput&) = delete;

    // A start-up line ("line 1 /dev/pts/3", "ready"); printed even when quiet.
    void startLine(const std::string& text);
    void operator()(const SimEvent& event);

private:
    void put(std::FILE* file, const std::string& text);

    std::FILE* m_out;
    bool m_quiet;
    std::FILE* m_record = nullptr;
};

} // namespace benchsim
