/*
 * Turns one line of the command language into a Command, and writes a Command back as text.
 * parseCommand splits the line into words, takes an optional L<i> prefix, then matches the verb
 * and its argument count; any mismatch gives nothing rather than a partial command. Numbers go
 * through number(), which allows only plain digits in a given range, and the fault forms go
 * through parseFault. commandText writes each kind in the words parseCommand reads, so a Stall of
 * 0 ms is written as the bare form that parses back to 0.
 */
#include "benchsim/simcore/command.h"

#include <charconv>

namespace benchsim {

namespace {

// Splits on spaces, tabs and carriage returns, so a line that ended in "\r\n" and lost its '\n'
// still gives clean words. Runs of separators give no empty words, and blank text gives no words
// at all.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r'))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r')
            ++i;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

// A plain decimal number within [low, high]: digits only, no sign.
std::optional<int> number(std::string_view word, int low, int high)
{
    // Anything over six characters is refused before conversion, so from_chars never overflows
    // int, yet every allowed value still fits (kMaxStallMs has six digits). Leading zeros count
    // toward the six, so "0000001" is refused.
    if (word.empty() || word.size() > 6)
        return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars accepts a leading '-', so a sign is refused here. Trailing characters, as in
    // "12x", leave end short of the word's end and are refused too.
    if (ec != std::errc() || end != word.data() + word.size() || word[0] == '-' || word[0] == '+')
        return std::nullopt;
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

// "on" or "off" into c.on.
bool onOff(std::string_view word, Command& c)
{
    if (word != "on" && word != "off")
        return false;
    c.on = word == "on";
    return true;
}

// The words after "fault".
std::optional<Command> parseFault(Command c, const std::vector<std::string_view>& args)
{
    // args is never empty here, because parseCommand calls this only when it is not.
    const std::string_view what = args[0];
    if (args.size() == 1) {
        if (what == "drop" || what == "corrupt") {
            c.kind = Command::Kind::Fault;
            c.fault = what == "drop" ? Fault::Drop : Fault::Corrupt;
            return c;
        }
        if (what == "clear") {
            c.kind = Command::Kind::ClearFaults;
            return c;
        }
        // A bare "stall" gets 0 ms, which stands for "until drain".
        if (what == "stall") {
            c.kind = Command::Kind::Stall;
            c.milliseconds = 0;
            return c;
        }
        return std::nullopt;
    }
    if (args.size() != 2)
        return std::nullopt;
    if (what == "late" || what == "stall") {
        const bool late = what == "late";
        // late allows 0 (on time), but stall needs at least 1, so 0 keeps only its "until drain"
        // meaning. For example, "stall 2000" gives Kind::Stall with 2000 ms, and "stall 0" is
        // refused.
        const auto ms = number(args[1], late ? 0 : 1, late ? kMaxLateMs : kMaxStallMs);
        if (!ms)
            return std::nullopt;
        c.kind = late ? Command::Kind::Late : Command::Kind::Stall;
        c.milliseconds = *ms;
        return c;
    }
    // The on/off value is stored before the fault word is checked; an unknown word still returns
    // nothing, so that value is never used.
    if (!onOff(args[1], c))
        return std::nullopt;
    if (what == "double")
        c.kind = Command::Kind::Double;
    else if (what == "highbits")
        c.kind = Command::Kind::HighBits;
    else if (what == "inframe")
        c.kind = Command::Kind::InFrame;
    else
        return std::nullopt;
    return c;
}

} // namespace

std::optional<Command> parseCommand(std::string_view text, int lineCount)
{
    auto w = words(text);
    Command c;
    // A blank line, or one whose first word starts with '#', gives a Nothing command rather than
    // nothing, so it is accepted and does nothing. Words are never empty, so w[0][0] exists.
    if (w.empty() || w[0][0] == '#')
        return c;

    std::size_t at = 0;
    if (w[0].size() >= 2 && w[0][0] == 'L') {
        const auto line = number(w[0].substr(1), 1, lineCount);
        if (!line)
            return std::nullopt;
        c.line = *line;
        at = 1;
    }
    // A prefix with nothing after it, such as "L2", is no command.
    if (at >= w.size())
        return std::nullopt;
    const std::string_view verb = w[at];
    const std::vector<std::string_view> args(w.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                             w.end());

    if ((verb == "on" || verb == "off") && args.size() == 1) {
        const auto n = number(args[0], 1, InputModule::kInputs);
        if (!n)
            return std::nullopt;
        c.kind = verb == "on" ? Command::Kind::On : Command::Kind::Off;
        c.input = *n;
        return c;
    }
    // Takes exactly 30 characters, each 0 or 1; character i sets inputs[i], which is input i+1.
    if (verb == "inputs" && args.size() == 1 && args[0].size() == InputModule::kInputs) {
        for (std::size_t i = 0; i < args[0].size(); ++i) {
            if (args[0][i] != '0' && args[0][i] != '1')
                return std::nullopt;
            c.inputs[i] = args[0][i] == '1';
        }
        c.kind = Command::Kind::Inputs;
        return c;
    }
    if (verb == "send" && !args.empty()) {
        // One word outside 0..255 refuses the whole command, so no bytes go out from a partly
        // valid line.
        for (auto a : args) {
            const auto b = number(a, 0, 255);
            if (!b)
                return std::nullopt;
            c.bytes.push_back(*b);
        }
        c.kind = Command::Kind::Send;
        return c;
    }
    if (verb == "mute" && args.size() == 1 && (args[0] == "on" || args[0] == "off")) {
        c.kind = Command::Kind::Mute;
        c.muted = args[0] == "on";
        return c;
    }
    if (verb == "fault" && !args.empty())
        return parseFault(c, args);
    if (verb == "wire" && args.size() == 1) {
        const auto wire = parseWire(args[0]);
        if (!wire)
            return std::nullopt;
        c.kind = Command::Kind::Wire;
        c.wire = *wire;
        return c;
    }
    if (verb == "unwire" && args.size() == 1) {
        c.kind = Command::Kind::Unwire;
        // "all" is matched before parseWireRelay is tried.
        if (args[0] == "all") {
            c.all = true;
            return c;
        }
        const auto relay = parseWireRelay(args[0]);
        if (!relay)
            return std::nullopt;
        c.wire = *relay;
        return c;
    }
    if (args.empty()) {
        if (verb == "hangup")
            c.kind = Command::Kind::Hangup;
        else if (verb == "plug")
            c.kind = Command::Kind::Plug;
        else if (verb == "drain")
            c.kind = Command::Kind::Drain;
        else if (verb == "state")
            c.kind = Command::Kind::State;
        else if (verb == "quit")
            c.kind = Command::Kind::Quit;
        else
            return std::nullopt;
        return c;
    }
    // Reached by an unknown verb, and by a known verb with the wrong number of words, such as "on
    // 1 2" or "hangup now".
    return std::nullopt;
}

std::string commandText(const Command& command)
{
    std::string out = "L" + std::to_string(command.line) + ' ';
    switch (command.kind) {
    case Command::Kind::Nothing:
        return out + "nothing";
    case Command::Kind::On:
        return out + "on " + std::to_string(command.input);
    case Command::Kind::Off:
        return out + "off " + std::to_string(command.input);
    case Command::Kind::Inputs: {
        out += "inputs ";
        for (bool b : command.inputs)
            out += b ? '1' : '0';
        return out;
    }
    case Command::Kind::Send: {
        out += "send";
        for (int b : command.bytes)
            out += ' ' + std::to_string(b);
        return out;
    }
    case Command::Kind::Mute:
        return out + (command.muted ? "mute on" : "mute off");
    case Command::Kind::Fault:
        return out + (command.fault == Fault::Drop ? "fault drop" : "fault corrupt");
    case Command::Kind::Late:
        return out + "fault late " + std::to_string(command.milliseconds);
    case Command::Kind::Double:
        return out + "fault double " + (command.on ? "on" : "off");
    case Command::Kind::HighBits:
        return out + "fault highbits " + (command.on ? "on" : "off");
    case Command::Kind::InFrame:
        return out + "fault inframe " + (command.on ? "on" : "off");
    case Command::Kind::Stall:
        // A stall of 0 ms is written as bare "fault stall", which parseFault reads back as 0. "L1
        // fault stall 2000" keeps its number.
        return out + "fault stall"
            + (command.milliseconds ? ' ' + std::to_string(command.milliseconds) : "");
    case Command::Kind::ClearFaults:
        return out + "fault clear";
    case Command::Kind::Drain:
        return out + "drain";
    case Command::Kind::Wire:
        return out + "wire " + wireText(command.wire);
    case Command::Kind::Unwire:
        return out + "unwire "
            + (command.all
                   ? std::string("all")
                   : std::to_string(command.wire.card) + "." + std::to_string(command.wire.relay));
    case Command::Kind::Plug:
        return out + "plug";
    case Command::Kind::Hangup:
        return out + "hangup";
    case Command::Kind::State:
        return out + "state";
    case Command::Kind::Quit:
        return out + "quit";
    }
    // Reached only for a kind value that none of the enumerators names; it gives just the prefix.
    return out;
}

} // namespace benchsim
