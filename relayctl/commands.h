#pragma once
// relayctl's commands, each run to its end; each gives the exit status
// (exit_status.h). Output goes to standard output (text for people, or one JSON
// object per line with --json), complaints to standard error.

#include "benchfile/bench_file.h"
#include "relayctl/command_line.h"

namespace relayctl {

// The bench file's interlocks refuse a switch (or a script) that breaks one,
// before anything is sent.
int runSwitch(const Invocation& inv, const benchfile::BenchFile& bench); // off, set, pattern
int runShow(const Invocation& inv);
int runInputs(const Invocation& inv);
int runWatch(const Invocation& inv, const benchfile::BenchFile& bench);
int runScript(const Invocation& inv, const benchfile::BenchFile& bench);

} // namespace relayctl
