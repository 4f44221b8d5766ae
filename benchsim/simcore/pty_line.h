#pragma once
// One simulated line on a pseudo-terminal pair. The program under test opens
// the slave side (through RELAYBENCH_COMn); the simulator works the master.
//
// How it works: the simulator keeps a slave descriptor of its own open for the
// life of the pair, in raw mode and never read, so the master sees neither EIO
// nor a hangup while the program has its port closed. The program's serial
// library sets the termios it wants on the slave; tcgetattr on the master reads
// them back, which gives the port settings and, with pacing, the byte time.
//
// Whether the program has its port open is learnt from inotify on the slave's
// device node: every open and every last close of the node is an event, so the
// line counts the descriptions open besides its own. While none is open, bytes
// for the program are lost, as on a real line with nobody listening: they are
// not queued, and when the program closes its port, what still waited for it
// (in our queue and in the pty) is thrown away. The events are taken before
// any byte from the program is handled, so a program that opens its port and
// asks at once is always seen as open.
//
// The line never blocks: the master is non-blocking, bytes for the program
// wait in a queue until they are due (at once, or paced) and the pty takes
// them. The event loop (poll() on the command line, the Qt event loop in the
// window) watches masterFd() for reading while wantsRead(), for writing while
// wantsWrite(), watchFd() for reading, and calls service() at nextDue().
//
// With pacing the line pushes back as a real one does: it takes the program's
// bytes off the pty no faster than their line time, holding at most
// kPacedInput of them on the wire (a UART's receive FIFO), so a program that
// sends faster than the line finds the pty filling up until its writes block.
// Without pacing every byte is taken the moment it is there.
//
// A stall stops reading the master, as a stuck adapter stops taking the
// program's bytes: they pile up in the pty until the program's writes block.
// hangup() closes the pair (the program's reads and writes fail), plug()
// opens a new one, at a new slave path; a --link name follows it.

#include "benchsim/simcore/line_model.h"
#include "benchsim/simcore/line_pacer.h"
#include "benchsim/simcore/line_settings.h"

#include <deque>
#include <optional>
#include <string>

namespace benchsim {

class PtyLine final : public Transmitter {
public:
    // Bytes waiting for the program beyond this are dropped (and counted):
    // nobody has read the line for a long time.
    static constexpr std::size_t kMaxQueued = 65536;
    // With pacing, bytes from the program taken off the pty and not yet
    // arrived: enough to keep the line busy over an event loop's late wake-up
    // (16 bytes are 18 ms at 9600 8N2), too few to hide a backlog.
    static constexpr std::size_t kPacedInput = 16;

    // Opens the pair and, when linkPath is not empty, makes a symlink there to
    // the slave (replacing an old symlink, never another kind of file).
    // Throws std::runtime_error naming what failed.
    PtyLine(int number, bool pace, std::string linkPath, LineModel::Emit emit);
    ~PtyLine() override;
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    int number() const { return m_model.lineNumber(); }
    // The slave of the current pair (after plug(), the new one).
    const std::string& slavePath() const { return m_slavePath; }
    const std::string& linkPath() const { return m_linkPath; }
    LineModel& model() { return m_model; }
    const LineModel& model() const { return m_model; }

    // -1 once the line has been hung up.
    int masterFd() const { return m_master; }
    // Readable when the program opened or closed its port; -1 when hung up or
    // when the system gave no inotify instance (the port then counts as open).
    int watchFd() const { return m_watch; }
    bool hungUp() const { return m_master < 0; }
    // Counts the pairs opened: a new value after plug(), so an event loop
    // knows its descriptors are new even when their numbers are the old ones.
    int generation() const { return m_generation; }
    // The master is to be read (the line is up, not stalled and, with pacing,
    // has room on the wire).
    bool wantsRead() const
    {
        return !hungUp() && !stalled() && (!m_pace || m_in.size() < kPacedInput);
    }
    // Bytes for the program are due but the pty would not take them yet.
    bool wantsWrite() const { return m_writeBlocked && !m_out.empty(); }
    // When paced bytes next fall due or a stall ends, if either waits.
    std::optional<TimeNs> nextDue() const;

    // The program has its port open, as far as the events taken so far tell.
    bool programOpen() const;
    bool stalled() const { return m_stalledUntil.has_value(); }

    // The master has input: reads what the line takes (everything, or with
    // pacing up to kPacedInput on the wire) and handles what is due.
    void readable(TimeNs now);
    // The master can take output again.
    void writable(TimeNs now);
    // The program opened or closed its port: takes the events.
    void watchReadable(TimeNs now);
    // Handles paced input (taking more off the pty as the wire has room), ends
    // a stall that is over and writes output that is due by now.
    void service(TimeNs now);
    // Stops reading the program's bytes for `for` nanoseconds, or until
    // drain() when nothing is given. Reported as "stall".
    void stall(TimeNs now, std::optional<TimeNs> duration);
    // Reads the program's bytes again; reported as "drain" when stalled.
    void drain(TimeNs now);
    // Closes the pair: the program's reads and writes fail from now on, and
    // the link goes away as a device that was pulled out.
    void hangup(TimeNs now);
    // After hangup(): opens a new pair (and the link to it again), reported
    // as "plug <slave path>". False when the line is not hung up. Throws
    // std::runtime_error when the new pair or link cannot be made; the line
    // then stays down.
    bool plug(TimeNs now);

    // The port settings the program set (or the line's defaults, 9600 8N1).
    LineSettings settings() const;

    std::optional<TimeNs> transmit(int byte, TimeNs now, TimeNs delay) override;

private:
    struct Timed {
        int byte;
        TimeNs due;
    };
    // A new pty pair with the --link name pointing to its slave; nothing stays open on failure.
    void openWithLink();
    void openPair();
    void makeLink();
    void removeLink();
    void closeAll();
    void takePortEvents(TimeNs now);
    // Reads the master while wantsRead(); false when the line hung up.
    bool takeInput(TimeNs now);
    void discardOutput();
    TimeNs byteTime() const;

    bool m_pace;
    int m_master = -1;
    int m_keptSlave = -1;
    int m_watch = -1;
    int m_generation = 0;
    int m_programOpens = 0; // open descriptions of the slave besides ours
    std::string m_slavePath;
    std::string m_linkPath;
    bool m_linked = false;
    bool m_writeBlocked = false;
    std::optional<TimeNs> m_stalledUntil; // kForever: until drain()
    LinePacer m_inPacer;
    LinePacer m_outPacer;
    std::deque<Timed> m_in; // paced bytes from the program, not yet due
    std::deque<Timed> m_out; // bytes for the program, oldest first
    LineSettings m_settingsAtHangup;
    LineModel m_model;
};

} // namespace benchsim
