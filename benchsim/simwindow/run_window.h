#pragma once
// benchsim --window: the simulator in a Qt window, driven by the Qt event loop.

namespace relaylink {
class StopSignalTrap;
}

namespace benchsim {

class EventOutput;
class Simulator;

// Whether a window can open: a display or a Qt platform is named in the
// environment. Checked before any line is set up, so that a missing display is
// a plain message and not an abort inside Qt.
bool displayAvailable();

// Shows the window and runs until it is closed, a quit command or a signal;
// output, when given, is written as its reader takes it. Gives the exit status.
int runWindow(Simulator& simulator, relaylink::StopSignalTrap& stopSignals, int inputFd,
              EventOutput* output, int& argc, char** argv);

} // namespace benchsim
