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
// whole card, CARD=BYTE (decimal 0..255, 0x hexadecimal or 0b binary).
// A port is COM1..COM4, a device path (anything with a slash) or a network
// line written as a URL (scheme://...), passed to the serial library as it is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relayctl {

enum class Verb { Off, Set, Pattern, Show, Inputs, Watch, Run, Help, Version };

// One word of `set`: relay given -> value is 0 or 1; no relay -> value is the
// card's whole relay byte.
struct SwitchWord {
    int card = 0; // 1..4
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
    int input = 0; // 1..30
    bool on = true;
    friend bool operator==(const WatchUntil&, const WatchUntil&) = default;
};

struct Invocation {
    Verb verb = Verb::Help;
    PortName port;
    bool json = false;
    std::optional<int> stopBits; // none: the command's own (2 for relays, 1 for inputs)
    bool assumeOff = false;
    std::vector<SwitchWord> switches; // set
    std::string pattern; // pattern
    std::optional<WatchUntil> until; // watch
    std::optional<double> timeoutSeconds; // watch
    std::string script = "Pendrel.txt"; // run
    bool strict = false; // run
    bool realtime = true; // run: ask for SCHED_FIFO
    bool times = false; // print monotonic instants of the call on standard error
};

struct ParseResult {
    std::optional<Invocation> invocation;
    std::string error; // when no invocation
};

ParseResult parseCommandLine(const std::vector<std::string>& args);

// The pieces, for the tables of tests; each gives nothing and says why in error.
std::optional<SwitchWord> parseSwitchWord(std::string_view word, std::string& error);
std::optional<PortName> parsePortName(std::string_view text, std::string& error);
std::optional<WatchUntil> parseUntil(std::string_view text, std::string& error);
// A relay byte: 0..255 in decimal, 0xHH or 0bBBBBBBBB.
std::optional<int> parseRelayByte(std::string_view text);

extern const char* const kUsage;

} // namespace relayctl
