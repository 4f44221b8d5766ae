#pragma once
// The command language on standard input, one command per line, with an
// optional "L<i> " prefix for line i (default line 1):
//   on <n> | off <n>          input n (1..30) on / off
//   inputs <30 x 0/1>         all inputs, input 1 first
//   send <b> [<b> ...]        raw bytes 0..255 to the program
//   mute on|off               stop / resume answering queries
//   fault drop|corrupt        drop / flip all bits of the next byte from the program
//   fault late <ms>           answers go out ms (0..60000) late; 0 is on time
//   fault double on|off       each answer goes out twice
//   fault highbits on|off     answers to query 35 carry bits 6 and 7
//   fault inframe on|off      query bytes inside relay frames are answered too
//   fault stall [<ms>]        stop reading the program's bytes for ms (1..600000) or until drain
//   fault clear               every fault off (and a stall ended)
//   drain                     read the program's bytes again
//   wire C.R=I@MS             input I follows relay C.R (card 1..4, relay 1..8) MS ms later
//   unwire C.R | unwire all   remove the wires from relay C.R, or every wire
//   hangup                    close the line's pseudo-terminal (adapter pulled out)
//   plug                      a new pseudo-terminal after hangup (adapter plugged in)
//   state                     report cards, inputs, errors and port settings
//   quit                      end benchsim
// Blank lines and lines starting with '#' do nothing.

#include "benchsim/simcore/input_module.h"
#include "benchsim/simcore/line_model.h"
#include "benchsim/simcore/wire.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace benchsim {

struct Command {
    enum class Kind {
        Nothing,
        On,
        Off,
        Inputs,
        Send,
        Mute,
        Fault,
        Late,
        Double,
        HighBits,
        InFrame,
        Stall,
        ClearFaults,
        Drain,
        Wire,
        Unwire,
        Hangup,
        Plug,
        State,
        Quit
    };
    Kind kind = Kind::Nothing;
    int line = 1;
    int input = 0; // On, Off
    std::array<bool, InputModule::kInputs> inputs{}; // Inputs
    std::vector<int> bytes; // Send
    bool muted = false; // Mute
    Fault fault = Fault::Drop; // Fault
    bool on = false; // Double, HighBits, InFrame
    int milliseconds = 0; // Late; Stall (0: until drain)
    benchsim::Wire wire; // Wire; Unwire: its card and relay
    bool all = false; // Unwire: every wire of the line
};

inline constexpr int kMaxLateMs = 60000;
inline constexpr int kMaxStallMs = 600000;

// The command in text, for a simulator with lineCount lines; nothing when the
// text is not a command (unknown word, wrong argument, line out of range).
std::optional<Command> parseCommand(std::string_view text, int lineCount);

// The command written in the command language with its line prefix ("L2 on 5",
// "L1 fault stall 2000"), so that parseCommand reads it back as the same
// command. A Nothing command has no words of its own: "L<n> nothing".
std::string commandText(const Command& command);

} // namespace benchsim
