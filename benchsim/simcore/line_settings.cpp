/*
 * Reads speed, data bits, parity and stop bits out of a termios. Byte time, bits per byte and the
 * frame text come from the serial library's rules, through a LineMode built from these fields.
 */
#include "benchsim/simcore/line_settings.h"

namespace benchsim {

LineSettings LineSettings::fromTermios(const termios& t)
{
    LineSettings s;
    s.baud = static_cast<int>(lineBaudOf(cfgetospeed(&t)));
    // Any character size other than CS5, CS6 or CS7 counts as 8 data bits.
    switch (t.c_cflag & CSIZE) {
    case CS5:
        s.dataBits = 5;
        break;
    case CS6:
        s.dataBits = 6;
        break;
    case CS7:
        s.dataBits = 7;
        break;
    default:
        s.dataBits = 8;
        break;
    }
    // PARODD counts only when PARENB is set, so a termios with PARODD alone reads as 'N'.
    s.parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 'O' : 'E') : 'N';
    s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return s;
}

LineMode LineSettings::mode() const
{
    return LineMode{1, baud, parity, dataBits, stopBits};
}

int LineSettings::bitsPerByte() const
{
    const LineMode m = mode();
    return lineBitsPerByte(&m);
}

TimeNs LineSettings::byteTime() const
{
    const LineMode m = mode();
    return lineByteNs(&m);
}

std::string LineSettings::frame() const
{
    const LineMode m = mode();
    char text[kLineModeTextMax];
    lineFrameFormat(&m, text, sizeof text);
    return text;
}

std::string LineSettings::text() const
{
    return std::to_string(baud) + ' ' + frame();
}

} // namespace benchsim
