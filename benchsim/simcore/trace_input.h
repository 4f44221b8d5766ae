#pragma once
// The trace file benchsim --decode reads: a regular file, a pipe or a FIFO
// ("-" is standard input). A folder, a device, a terminal or a socket is
// refused with the reason before it is opened (reading /dev/zero or a
// terminal would never end); a regular file is checked again once it is open.

#include "benchsim/simcore/trace_decoder.h"

#include <optional>
#include <string>

namespace benchsim {

class TraceInput {
public:
    // Nothing, with the reason in reason, when name cannot be read as a trace.
    static std::optional<TraceInput> open(const std::string& name, std::string& reason);
    TraceInput(TraceInput&& other) noexcept;
    TraceInput& operator=(TraceInput&&) = delete;
    TraceInput(const TraceInput&) = delete;
    ~TraceInput();

    TraceRead reader();
    // Back to the start, for a second pass; false for a pipe.
    bool rewind();
    bool seekable() const { return m_seekable; }

private:
    TraceInput(int fd, bool owned, bool seekable);
    int m_fd = -1;
    bool m_owned = false;
    bool m_seekable = false;
};

} // namespace benchsim
