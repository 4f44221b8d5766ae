#pragma once
// benchsim's command-line options:
//   benchsim [--lines N] [--link PATH]... [--pace] [--record FILE] [--window] [--quiet] [--stay]
//            [--wire CARD.RELAY=INPUT@MS]... [-qwindowgeometry GEOMETRY]
//   benchsim --decode FILE [--vcd OUT]
//   benchsim --help | --version

#include "benchsim/simcore/wire.h"

#include <optional>
#include <string>
#include <vector>

namespace benchsim {

struct Options {
    int lines = 1; // 1..4
    std::vector<std::string> links; // the i-th is for line i
    bool pace = false;
    std::string record; // empty: no record file
    bool window = false;
    bool quiet = false;
    bool stay = false; // end of input does not end benchsim
    bool help = false;
    bool version = false; // "benchsim 0.1" and nothing else
    std::string decode; // a serial library trace to tell as the bench sees it; nothing else runs
    std::string
        vcd; // with decode: write the trace as a Value Change Dump here ("-": standard output)
    // Qt's own -qwindowgeometry option, left in argv for QApplication to place
    // the window with ("+0+0"); only checked for being there.
    std::string windowGeometry;
    std::vector<Wire> wires; // on every line
};

inline constexpr const char* kUsage
    = "usage: benchsim [--lines N] [--link PATH]... [--pace] [--record FILE] [--window] [--quiet] "
      "[--stay]\n"
      "  --lines N      simulated lines, 1 to 4 (default 1)\n"
      "  --link PATH    symlink to a line's slave device (the i-th for line i), removed at exit\n"
      "  --pace         bytes take the time the real line needs at the port's baud rate\n"
      "  --record FILE  also write every event to FILE as CSV\n"
      "  --window       show the lamps and input switches in a window\n"
      "  --quiet        no event lines on standard output\n"
      "  --stay         keep running after end of input (until quit or a signal)\n"
      "  --wire C.R=I@MS  input I follows relay R of card C, MS ms after the relay changed\n"
      "                 (repeatable; on every line)\n"
      "  -qwindowgeometry GEOMETRY  Qt's placement of the window, e.g. +0+0 (with --window)\n"
      "  --decode FILE  tell a serial library trace (RELAYBENCH_TRACE) as the bench sees it, "
      "then end\n"
      "  --decode FILE --vcd OUT  write the trace as waveforms (Value Change Dump) to OUT "
      "(- for standard output)\n"
      "  --version      the program's name and version\n"
      "Commands on standard input: [L<i>] on N | off N | inputs <30 x 0/1> | send B... |\n"
      "  mute on|off | fault drop|corrupt|clear | fault late MS | fault double|highbits|inframe "
      "on|off |\n"
      "  fault stall [MS] | drain | wire C.R=I@MS | unwire C.R|all | hangup | plug | state | "
      "quit\n";

// Options from argv; on a mistake, nothing and `error` says what is wrong.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

} // namespace benchsim
