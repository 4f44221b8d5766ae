#pragma once
// Spaces bytes in one direction of a line the way a real line would: a byte
// cannot arrive before the one ahead of it has, plus its own time on the line.
// Without pacing (byte time 0) a byte is due the moment it is handed over.

#include "benchsim/simcore/sim_event.h"

namespace benchsim {

class LinePacer {
public:
    // The time the byte handed over at `now` has fully crossed the line.
    TimeNs schedule(TimeNs now, TimeNs byteTime)
    {
        const TimeNs start = now > m_lineFreeAt ? now : m_lineFreeAt;
        m_lineFreeAt = start + byteTime;
        return m_lineFreeAt;
    }

private:
    TimeNs m_lineFreeAt = 0;
};

} // namespace benchsim
