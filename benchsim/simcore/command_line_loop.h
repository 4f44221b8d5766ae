#pragma once
// benchsim's event loop without a window: one poll() over standard input, the
// stop signals' wake-up, standard output while lines wait for its reader, and every
// line's master and port watch, with the timeout of the next paced byte or
// stall end. It sleeps whenever nothing is due.

namespace relaylink {
class StopSignalTrap;
}

namespace benchsim {

class EventOutput;
class Simulator;

// Runs until quit, a signal or end of input (with stay, end of input only
// ends the commands). output, when given, is written as its reader takes it.
// Gives the exit status (0).
int runCommandLine(Simulator& simulator, relaylink::StopSignalTrap& signals, int inputFd,
                   bool stay = false, EventOutput* output = nullptr);

} // namespace benchsim
