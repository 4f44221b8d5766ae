// Fuzz target: benchsim's command parser on any text.
//
// The first byte picks the number of simulated lines (1 to 4), the rest is the
// command text. A command that parses must lie within its ranges (line 1 to the
// line count, input 1 to 30, bytes 0 to 255, delays within their bounds) and must parse again to the same
// command when written back in the command language.

#include "benchsim/simcore/command.h"
#include "fuzz/fuzz_check.h"

#include <cstdint>
#include <string>
#include <string_view>

using benchsim::Command;

namespace {

std::string written(const Command& c)
{
    return c.kind == Command::Kind::Nothing ? "# nothing" : benchsim::commandText(c);
}

bool sameCommand(const Command& a, const Command& b)
{
    return a.kind == b.kind && (a.kind == Command::Kind::Nothing || a.line == b.line)
        && a.input == b.input && a.inputs == b.inputs && a.bytes == b.bytes && a.muted == b.muted
        && a.fault == b.fault && a.on == b.on && a.milliseconds == b.milliseconds
        && a.wire == b.wire && a.all == b.all;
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
    case Command::Kind::Wire:
        FUZZ_CHECK(command->wire.card >= 1 && command->wire.card <= 4);
        FUZZ_CHECK(command->wire.relay >= 1 && command->wire.relay <= 8);
        FUZZ_CHECK(command->wire.input >= 1 && command->wire.input <= 30);
        FUZZ_CHECK(command->wire.delayMs >= 0 && command->wire.delayMs <= benchsim::kMaxWireMs);
        break;
    default:
        break;
    }
    const auto again = benchsim::parseCommand(written(*command), lineCount);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(sameCommand(*command, *again));
    return 0;
}
