#pragma once
// The serial line as the windows see it: the four routines of the serial port
// library, and nothing else. The programs hand a window a LibraryBinding, which
// calls our serial library loaded by its bare name; tests hand it a recorder.
//
// The contract follows the library's: OPENCOM gives 0 when the port did not
// open (and then no port is open), READBYTE gives 0..255 or -1 when no byte came
// within the library's read wait. Nothing here throws.

namespace relaylink {

class SerialLine {
public:
    virtual ~SerialLine() = default;

    // Opens the port named by a mode text such as "COM1:9600,N,8,2".
    // Non-zero when the port is open, 0 when it is not (no port is open then).
    virtual int OPENCOM(const char* modeText) = 0;
    // Closes the open port; does nothing when none is open.
    virtual void CLOSECOM() = 0;
    // Sends one byte (0..255), in call order; does nothing when no port is open.
    virtual void SENDBYTE(int value) = 0;
    // Oldest received byte not yet read, 0..255; -1 when none came in time.
    virtual int READBYTE() = 0;
};

} // namespace relaylink
