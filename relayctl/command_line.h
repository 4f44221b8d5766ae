#pragma once
// relayctl's command line: one command word and its arguments, with options
// anywhere among them (a test farm's template may put them last).
//
//   relayctl [options] off | set WORD... | pattern BITS | show | inputs
//                      | watch | run [FILE]
//   relayctl --help | --version
//
// A set WORD is either one relay, CARD.RELAY=on|off (card 1..4, relay 1..8
// counted as the cards count them: relay r is bit r-1 of the relay byte), or a
// whole card, CARD=BYTE (decimal 0..255, 0x hexadecimal or 0b binary). With a
// bench file (--bench FILE, else RELAYBENCH_BENCH) a relay may be given by its
// name, NAME=on|off, and an input of --until by its name; a name begins with
// a letter or _, so it is never taken for a number. Names are looked up by
// resolveNames() once the bench file is read.
// A port is COM1..COM4, a device path (anything with a slash) or a network
// line written as a URL (scheme://...), passed to the serial library as it is.

#include "benchfile/bench_file.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relayctl {

enum class Verb { Off, Set, Pattern, Show, Inputs, Watch, Run, Help, Version };

// One word of `set`: relay given -> value is 0 or 1; no relay -> value is the
// card's whole relay byte.
struct SwitchWord {
    int card = 0; // 1..4; 0 while a name waits for resolveNames()
    std::optional<int> relay; // 1..8
    int value = 0;
    friend bool operator==(const SwitchWord&, const SwitchWord&) = default;
};

struct PortName {
    enum class Kind { Com, Device, Url };
    Kind kind = Kind::Com;
    int com = 1; // n of COMn for Kind::Com
    std::string target; // the device path or URL as given
    friend bool operator==(const PortName&, const PortName&) = default;
};

struct WatchUntil {
    int input = 0; // 1..30; 0 while a name waits for resolveNames()
    bool on = true;
    friend bool operator==(const WatchUntil&, const WatchUntil&) = default;
};

// What run and watch leave the relays at when they end (--on-exit): as they
// are (keep, as before the option existed), all off, or a pattern.
enum class OnExit { Keep, Off, Pattern };

struct Invocation {
    Verb verb = Verb::Help;
    PortName port;
    bool json = false;
    std::optional<int> stopBits; // none: the command's own (2 for relays, 1 for inputs)
    bool assumeOff = false;
    std::vector<SwitchWord> switches; // set
    std::vector<std::string> switchNames; // the relay name of switches[i] as given, or empty
    std::string pattern; // pattern
    std::optional<WatchUntil> until; // watch
    std::string untilName; // the input name of --until as given, or empty
    std::optional<double> timeoutSeconds; // watch
    std::optional<double> lineTimeoutSeconds; // watch, run: how long the line may be away
    std::string script = "Pendrel.txt"; // run
    bool strict = false; // run
    bool realtime = true; // run: ask for SCHED_FIFO
    bool times = false; // print monotonic instants of the call on standard error
    OnExit onExit = OnExit::Keep; // run, watch
    std::array<int, 4> onExitBytes{}; // cards 1..4 for OnExit::Off (all 0) and OnExit::Pattern
    std::string onExitPattern; // the BITS of --on-exit pattern as given
    std::optional<std::string> bench; // --bench FILE
};

struct ParseResult {
    std::optional<Invocation> invocation;
    std::string error; // when no invocation
};

ParseResult parseCommandLine(const std::vector<std::string>& args);

// Puts the relay and the input of each name in inv (names from the bench
// file's [relays] and [inputs]); the reason when a name is not there.
std::optional<std::string> resolveNames(Invocation& inv, const benchfile::BenchFile& bench);

// The pieces, for the tables of tests; each gives nothing and says why in error.
// A relay or input given by its name comes back with card or input 0 and the
// name in *name (empty for a number).
std::optional<SwitchWord> parseSwitchWord(std::string_view word, std::string& error,
                                          std::string* name = nullptr);
std::optional<PortName> parsePortName(std::string_view text, std::string& error);
std::optional<WatchUntil> parseUntil(std::string_view text, std::string& error,
                                     std::string* name = nullptr);
// A relay byte: 0..255 in decimal, 0xHH or 0bBBBBBBBB.
std::optional<int> parseRelayByte(std::string_view text);

extern const char* const kUsage;

} // namespace relayctl
