#pragma once
// The port settings the program chose, as read back from the pseudo-terminal:
// baud rate and character frame. They give the time one byte takes on a real
// line (start bit, data bits, parity bit, stop bits at the baud rate).

#include "benchsim/simcore/sim_event.h"

#include <string>
#include <termios.h>

namespace benchsim {

struct LineSettings {
    int baud = 0; // 0 when the speed is B0 or unknown
    int dataBits = 8; // 5..8
    char parity = 'N'; // N, E or O
    int stopBits = 1; // 1 or 2

    static LineSettings fromTermios(const termios& t);
    int bitsPerByte() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
    // Nanoseconds one byte takes on the line; 0 when the baud rate is unknown.
    TimeNs byteTime() const;
    // "9600 8N2".
    std::string text() const;
};

} // namespace benchsim
