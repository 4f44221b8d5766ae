#pragma once
// SIGINT, SIGTERM and SIGHUP (Ctrl-C, a script's kill, the end of the terminal
// or desktop session) taken as a request to end cleanly, instead of ending the
// process on the spot with the port still set up as the program left it. Every
// program of the bench ends this one way: Pendrel and Sorbel through
// formbase::StopSignals, which closes the window on it; benchsim and relayctl
// directly.
//
// How it works: while a StopSignalTrap exists, the handler of these signals
// remembers the first one that came (received()) and writes a byte to a
// socket whose other end (wakeFd()) a poll loop or a Qt socket notifier
// watches. That is all it does (both are safe in a signal handler); the
// program decides between two of its own steps what a stop means. Later stop
// signals change nothing but the wake-up.
//
// System calls in progress are restarted (SA_RESTART), so a read or write
// completes; sleeps and polls are never restarted by the kernel, so a program
// sleeping towards its next step wakes at once (EINTR) and can look.
//
// One trap at a time in a process: a second one throws. The destructor puts
// back the handling that was there before.

#include <csignal>

namespace relaylink {

class StopSignalTrap {
public:
    // Catches the stop signals; std::runtime_error when they cannot be caught
    // or another trap exists. received() starts at 0.
    StopSignalTrap();
    ~StopSignalTrap();
    StopSignalTrap(const StopSignalTrap&) = delete;
    StopSignalTrap& operator=(const StopSignalTrap&) = delete;

    // 0, or the first stop signal that came since the trap was set; asked at
    // any time, also from another thread. Stays set after the trap is gone.
    static int received();
    static bool requested() { return received() != 0; }

    // Readable once a stop signal came.
    int wakeFd() const { return m_wakeFds[1]; }
    // Empties wakeFd; true when it held a wake-up.
    bool drainWake();

    // Holds the stop signals back (blocked) in the calling thread for its
    // lifetime, so a piece of work (a step's four frames) is never cut into; a
    // signal that came meanwhile is taken when the hold ends.
    class Hold {
    public:
        Hold();
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        sigset_t m_old;
    };

private:
    int m_wakeFds[2] = {-1, -1}; // [0] the handler writes, [1] the program watches
};

} // namespace relaylink
