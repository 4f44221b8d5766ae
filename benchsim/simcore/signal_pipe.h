#pragma once
// Turns SIGINT, SIGTERM and SIGHUP into a readable descriptor, so the event
// loop (poll or Qt) ends benchsim cleanly, removing its symlinks, instead of
// the process dying in the middle. SIGPIPE is ignored: a reader of standard
// output that went away must not kill the line.

namespace benchsim {

class SignalPipe {
public:
    SignalPipe(); // installs the handlers; throws std::runtime_error on failure
    ~SignalPipe(); // puts the default handlers back
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // Readable once a signal came.
    int fd() const;
    // Reads what is in the pipe; true when a signal came.
    bool drain();
};

} // namespace benchsim
