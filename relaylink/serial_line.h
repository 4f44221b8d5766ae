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

    // The bytes sent from wholeBegins() to wholeEnds() belong together (a
    // frame, or a tick's or a script step's four frames): a line that is told
    // to stop while they go out lets them finish, so no card gets half a frame
    // and the cards never hold half of one step and half of the one before.
    // Pairs may nest; the outermost counts. Most lines need not care.
    virtual void wholeBegins() { }
    virtual void wholeEnds() { }
};

// wholeBegins() for as long as it lives.
class WholeSend {
public:
    explicit WholeSend(SerialLine& line)
        : m_line(line)
    {
        m_line.wholeBegins();
    }
    ~WholeSend() { m_line.wholeEnds(); }
    WholeSend(const WholeSend&) = delete;
    WholeSend& operator=(const WholeSend&) = delete;

private:
    SerialLine& m_line;
};

} // namespace relaylink
