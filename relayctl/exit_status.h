#pragma once
// relayctl's exit statuses: scripts and test farms branch on them, so each
// outcome has a number of its own and keeps it.

#include "relaylink/library_binding.h"

namespace relayctl {

enum ExitStatus : int {
    kExitOk = 0,
    // The state directory or file could not be used (not ours, not writable),
    // or another fault of relayctl's own; nothing was sent that the file does
    // not know of.
    kExitStateUnusable = 1,
    kExitUsage = 2,
    // The serial library or one of its routines is missing (the binding ends
    // the process with this status).
    kExitLibraryMissing = relaylink::kExitLibraryMissing,
    // OPENCOM gave 0: the port is busy (Pendrel, Sorbel or another call
    // outside relayctl holds it) or cannot be opened; the library's reason is
    // on standard error.
    kExitPortNotOpened = 4,
    // Single relays of a card whose state is unknown were refused.
    kExitUnknownState = 5,
    // A query of the input module got no answer.
    kExitNoAnswer = 6,
    // watch --until: the timeout came before the condition held.
    kExitUntilTimedOut = 7,
    // run: the script stalled (an interval of 0 or one that cannot be taken).
    kExitScriptStalled = 8,
    // run: the script could not be opened, or --strict found warnings.
    kExitScriptNotRun = 9,
    // set/off/pattern/run: frames did not all leave the line (dropped by the
    // library, a stalled line, a hang-up); the cards concerned are recorded
    // as unknown.
    kExitNotSent = 10,
    // An interlock of the bench file refused the call (or cannot be shown to
    // hold): nothing was sent.
    kExitInterlock = 11,
    // run, watch: the line hung up and stayed away longer than --line-timeout,
    // or will not be opened again.
    kExitLineAway = 12,
};

// Stopped by SIGINT or SIGTERM: 128 + the signal's number, as a shell reports it.
constexpr int exitForSignal(int signalNumber)
{
    return 128 + signalNumber;
}

} // namespace relayctl
