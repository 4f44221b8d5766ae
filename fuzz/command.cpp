// Fuzz target: benchsim's command parser on any text.
//
// The first byte picks the number of simulated lines (1 to 4), the rest is the
// command text. A command that parses must lie within its ranges (line 1 to the
// line count, input 1 to 30, bytes 0 to 255, delays within their bounds) and must parse again to the same
// command when written back in the command language.

#include "command.h"
#include "fuzz_check.h"

#include <cstdint>
#include <string>
#include <string_view>

using benchsim::Command;

namespace {

std::string written(const Command& c)
{
    std::string out = "L" + std::to_string(c.line) + ' ';
    switch (c.kind) {
    case Command::Kind::Nothing:
        return "# nothing";
    case Command::Kind::On:
        return out + "on " + std::to_string(c.input);
    case Command::Kind::Off:
        return out + "off " + std::to_string(c.input);
    case Command::Kind::Inputs:
        out += "inputs ";
        for (bool on : c.inputs)
            out += on ? '1' : '0';
        return out;
    case Command::Kind::Send:
        out += "send";
        for (int b : c.bytes)
            out += ' ' + std::to_string(b);
        return out;
    case Command::Kind::Mute:
        return out + (c.muted ? "mute on" : "mute off");
    case Command::Kind::Fault:
        return out + (c.fault == benchsim::Fault::Drop ? "fault drop" : "fault corrupt");
    case Command::Kind::Late:
        return out + "fault late " + std::to_string(c.milliseconds);
    case Command::Kind::Double:
        return out + (c.on ? "fault double on" : "fault double off");
    case Command::Kind::HighBits:
        return out + (c.on ? "fault highbits on" : "fault highbits off");
    case Command::Kind::InFrame:
        return out + (c.on ? "fault inframe on" : "fault inframe off");
    case Command::Kind::Stall:
        return out + "fault stall"
            + (c.milliseconds > 0 ? " " + std::to_string(c.milliseconds) : "");
    case Command::Kind::ClearFaults:
        return out + "fault clear";
    case Command::Kind::Drain:
        return out + "drain";
    case Command::Kind::Plug:
        return out + "plug";
    case Command::Kind::Hangup:
        return out + "hangup";
    case Command::Kind::State:
        return out + "state";
    case Command::Kind::Quit:
        return out + "quit";
    }
    FUZZ_CHECK(false);
    return {};
}

bool sameCommand(const Command& a, const Command& b)
{
    return a.kind == b.kind && (a.kind == Command::Kind::Nothing || a.line == b.line)
        && a.input == b.input && a.inputs == b.inputs && a.bytes == b.bytes && a.muted == b.muted
        && a.fault == b.fault && a.on == b.on && a.milliseconds == b.milliseconds;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int lineCount = 1 + data[0] % 4;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto command = benchsim::parseCommand(text, lineCount);
    if (!command)
        return 0;
    FUZZ_CHECK(command->line >= 1 && command->line <= lineCount);
    switch (command->kind) {
    case Command::Kind::On:
    case Command::Kind::Off:
        FUZZ_CHECK(command->input >= 1 && command->input <= benchsim::InputModule::kInputs);
        break;
    case Command::Kind::Send:
        FUZZ_CHECK(!command->bytes.empty());
        for (int b : command->bytes)
            FUZZ_CHECK(b >= 0 && b <= 255);
        break;
    case Command::Kind::Late:
        FUZZ_CHECK(command->milliseconds >= 0 && command->milliseconds <= benchsim::kMaxLateMs);
        break;
    case Command::Kind::Stall:
        FUZZ_CHECK(command->milliseconds >= 0 && command->milliseconds <= benchsim::kMaxStallMs);
        break;
    default:
        break;
    }
    const auto again = benchsim::parseCommand(written(*command), lineCount);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(sameCommand(*command, *again));
    return 0;
}
