#pragma once
// The command language on standard input, one command per line, with an
// optional "L<i> " prefix for line i (default line 1):
//   on <n> | off <n>          input n (1..30) on / off
//   inputs <30 x 0/1>         all inputs, input 1 first
//   send <b> [<b> ...]        raw bytes 0..255 to the program
//   mute on|off               stop / resume answering queries
//   fault drop|corrupt        drop / flip all bits of the next byte from the program
//   hangup                    close the line's master side
//   state                     report cards, inputs, errors and port settings
//   quit                      end benchsim
// Blank lines and lines starting with '#' do nothing.

#include "input_module.h"
#include "line_model.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace benchsim {

struct Command {
    enum class Kind { Nothing, On, Off, Inputs, Send, Mute, Fault, Hangup, State, Quit };
    Kind kind = Kind::Nothing;
    int line = 1;
    int input = 0;                                   // On, Off
    std::array<bool, InputModule::kInputs> inputs{}; // Inputs
    std::vector<int> bytes;                          // Send
    bool muted = false;                              // Mute
    Fault fault = Fault::Drop;                       // Fault
};

// The command in text, for a simulator with lineCount lines; nothing when the
// text is not a command (unknown word, wrong argument, line out of range).
std::optional<Command> parseCommand(std::string_view text, int lineCount);

} // namespace benchsim
