#pragma once
// Writes benchsim's standard output and its record file: start-up lines, then
// one line per event, each written at once so a reader sees it when it happens.
// Standard output never holds up the simulation: lines a reader has not taken
// wait in an OutputChannel, and when that is full, further lines are dropped
// and counted; once lines fit again, "dropped <n>" says how many went before
// the next one. A reader that went away (EPIPE) does not stop the simulator.
// The record file gets every event.

#include "benchsim/simcore/output_channel.h"
#include "benchsim/simcore/sim_event.h"

#include <cstdio>
#include <string>

namespace benchsim {

class EventOutput {
public:
    // recordPath empty: no record file. Throws std::runtime_error when the
    // record file cannot be created.
    EventOutput(int outFd, bool quiet, const std::string& recordPath);
    ~EventOutput();
    EventOutput(const EventOutput&) = delete;
    EventOutput& operator=(const EventOutput&) = delete;

    // A start-up line ("line 1 /dev/pts/3", "ready"); printed even when quiet.
    void startLine(const std::string& text);
    void operator()(const SimEvent& event);

    // For the event loop: standard output's descriptor, whether lines wait for
    // it, and "it takes more now".
    int fd() const { return m_out.fd(); }
    bool wantsWrite() const { return m_out.wantsWrite(); }
    void writable() { m_out.writable(); }
    // Event lines dropped so far because standard output was not read.
    long dropped() const { return m_droppedTotal; }

private:
    void putOut(const std::string& line, TimeNs t);

    OutputChannel m_out;
    bool m_quiet;
    std::FILE* m_record = nullptr;
    long m_dropped = 0; // not yet reported
    long m_droppedTotal = 0;
};

} // namespace benchsim
