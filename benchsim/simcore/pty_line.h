#pragma once
// One simulated line on a pseudo-terminal pair. The program under test opens
// the slave side (through RELAYBENCH_COMn); the simulator works the master.
//
// How it works: the simulator keeps a slave descriptor of its own open for the
// life of the line, in raw mode and never read, so the master sees neither EIO
// nor a hangup while the program has its port closed. The program's serial
// library sets the termios it wants on the slave; tcgetattr on the master reads
// them back, which gives the port settings and, with pacing, the byte time.
//
// The line never blocks: the master is non-blocking, bytes for the program
// wait in a queue until they are due (at once, or paced) and the pty takes
// them. The event loop (poll() on the command line, the Qt event loop in the
// window) watches masterFd() for reading, for writing while wantsWrite(), and
// calls service() at nextDue().

#include "line_model.h"
#include "line_pacer.h"
#include "line_settings.h"

#include <deque>
#include <optional>
#include <string>

namespace benchsim {

class PtyLine final : public Transmitter {
public:
    // Bytes waiting for the program beyond this are dropped (and counted):
    // nobody has read the line for a long time.
    static constexpr std::size_t kMaxQueued = 65536;

    // Opens the pair and, when linkPath is not empty, makes a symlink there to
    // the slave (replacing an old symlink, never another kind of file).
    // Throws std::runtime_error naming what failed.
    PtyLine(int number, bool pace, std::string linkPath, LineModel::Emit emit);
    ~PtyLine() override;
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    int number() const { return m_model.lineNumber(); }
    const std::string& slavePath() const { return m_slavePath; }
    const std::string& linkPath() const { return m_linkPath; }
    LineModel& model() { return m_model; }
    const LineModel& model() const { return m_model; }

    // -1 once the line has been hung up.
    int masterFd() const { return m_master; }
    bool hungUp() const { return m_master < 0; }
    // Bytes for the program are due but the pty would not take them yet.
    bool wantsWrite() const { return m_writeBlocked && !m_out.empty(); }
    // When paced bytes next fall due, if any wait (and can be written).
    std::optional<TimeNs> nextDue() const;

    // The master has input: reads it all and handles what is due.
    void readable(TimeNs now);
    // The master can take output again.
    void writable(TimeNs now);
    // Handles paced input and writes output that is due by now.
    void service(TimeNs now);
    // Closes the master: the program's reads and writes fail from now on.
    void hangup(TimeNs now);

    // The port settings the program set (or the line's defaults, 9600 8N1).
    LineSettings settings() const;

    std::optional<TimeNs> transmit(int byte, TimeNs now) override;

private:
    struct Timed {
        int byte;
        TimeNs due;
    };
    void closeAll();
    TimeNs byteTime() const;

    bool m_pace;
    int m_master = -1;
    int m_keptSlave = -1;
    std::string m_slavePath;
    std::string m_linkPath;
    bool m_linked = false;
    bool m_writeBlocked = false;
    LinePacer m_inPacer;
    LinePacer m_outPacer;
    std::deque<Timed> m_in;   // paced bytes from the program, not yet due
    std::deque<Timed> m_out;  // bytes for the program, oldest first
    LineSettings m_settingsAtHangup;
    LineModel m_model;
};

} // namespace benchsim
