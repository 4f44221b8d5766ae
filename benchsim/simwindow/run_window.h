#pragma once
// benchsim --window: the simulator in a Qt window, driven by the Qt event loop.

namespace benchsim {

class Simulator;
class SignalPipe;

// Shows the window and runs until it is closed, a quit command or a signal.
// Gives the exit status.
int runWindow(Simulator& simulator, SignalPipe& signalPipe, int inputFd, int& argc, char** argv);

} // namespace benchsim
