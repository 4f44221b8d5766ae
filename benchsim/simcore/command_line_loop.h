#pragma once
// benchsim's event loop without a window: one poll() over standard input, the
// signal pipe and every line's master, with the timeout of the next paced
// byte. It sleeps whenever nothing is due.

namespace benchsim {

class Simulator;
class SignalPipe;

// Runs until quit, end of input or a signal. Gives the exit status (0).
int runCommandLine(Simulator& simulator, SignalPipe& signals, int inputFd);

} // namespace benchsim
