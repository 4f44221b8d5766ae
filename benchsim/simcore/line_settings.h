#pragma once
// The port settings the program chose, as read back from the pseudo-terminal:
// baud rate and character frame. They give the time one byte takes on a real
// line; the rules for that (bits per byte, the speed table) are the serial
// library's own (seriallib/line_rules.h), so the bench paces a line exactly as
// the library does.

#include "benchsim/simcore/sim_event.h"
#include "seriallib/line_rules.h"

#include <string>
#include <termios.h>

namespace benchsim {

struct LineSettings {
    int baud = 0; // 0 when the speed is B0 or unknown
    int dataBits = 8; // 5..8
    char parity = 'N'; // N, E or O
    int stopBits = 1; // 1 or 2

    static LineSettings fromTermios(const termios& t);
    // The same settings as a line mode (of no port in particular).
    LineMode mode() const;
    int bitsPerByte() const;
    // Nanoseconds one byte takes on the line; 0 when the baud rate is unknown.
    TimeNs byteTime() const;
    // The character frame, "8N2".
    std::string frame() const;
    // "9600 8N2": baud rate and frame, as the window shows them.
    std::string text() const;
};

} // namespace benchsim
