#pragma once
// relayctl's commands, each run to its end; each gives the exit status
// (exit_status.h). Output goes to standard output (text for people, or one JSON
// object per line with --json), complaints to standard error.

#include "relayctl/command_line.h"

namespace relayctl {

int runSwitch(const Invocation& inv); // off, set, pattern
int runShow(const Invocation& inv);
int runInputs(const Invocation& inv);
int runWatch(const Invocation& inv);
int runScript(const Invocation& inv);

} // namespace relayctl
