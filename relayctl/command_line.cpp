/*
 * Turns the program's arguments into an Invocation in one pass: options may stand anywhere, the
 * first other word is the command and the rest are its operands, and each option's pairing with
 * the command is checked only once the whole line is read. The helper parsers each give nothing
 * and put a reason in error, echoing the bad word through quotedText capped at kShownArgument. A
 * relay or --until input given by name leaves card or input 0 and keeps the name beside it.
 * resolveNames must then run on the finished Invocation, once the bench file is read, to fill
 * those numbers in.
 */
#include "relayctl/command_line.h"

#include "relayctl/relay_plan.h"
#include "relaylink/shown_text.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace relayctl {

const char* const kUsage
    = "usage: relayctl [--port PORT] [--json] [--bench FILE] COMMAND [ARGUMENTS]\n"
      "  off                       all 32 relays off (four frames)\n"
      "  set WORD...               CARD.RELAY=on|off (e.g. 2.3=on), NAME=on|off (a relay of the\n"
      "                            bench file) or CARD=BYTE (e.g. 2=0x81)\n"
      "  pattern BITS              32 positions as in a switching script\n"
      "  show                      the relay bytes relayctl knows, per card\n"
      "  inputs                    the 30 inputs of the input module (one query round)\n"
      "  watch [--until INPUT=on|off] [--timeout SECONDS]\n"
      "                            input events as they come\n"
      "  run [FILE]                a switching script (default Pendrel.txt)\n"
      "options:\n"
      "  --port PORT     COM1..COM4 (default COM1), a device path or rfc2217:// tcp:// URL\n"
      "  --json          one JSON object per line\n"
      "  --bench FILE    the bench file: names, interlocks (default: RELAYBENCH_BENCH)\n"
      "  --stop-bits N   1 or 2 (default 2 for relay commands, 1 for inputs and watch)\n"
      "  --assume-off    take a card whose state is unknown as all off\n"
      "  --strict        run: do not run a script that has warnings\n"
      "  --no-realtime   run: do not ask for SCHED_FIFO\n"
      "  --on-exit keep|off|pattern BITS\n"
      "                  run, watch: the relays when they end (default keep)\n"
      "  --line-timeout SECONDS\n"
      "                  run, watch: end when the line is away longer (default: wait)\n"
      "  --times         print the call's monotonic instants on standard error\n"
      "  --version       the program's name and version\n"
      "exit status: 0 ok, 1 state unusable, 2 usage, 3 library missing, 4 port not opened,\n"
      "  5 unknown state refused, 6 no answer, 7 --until timed out, 8 script stalled,\n"
      "  9 script not run, 10 frames not sent whole, 11 refused by an interlock,\n"
      "  12 line away longer than --line-timeout or gone, 128+N stopped by signal N\n";

namespace {

// An argument echoed in a complaint: enough to recognise it, escaped
// (relaylink/shown_text.h), never a screenful.
constexpr std::size_t kShownArgument = 80;

// Compares the char directly, so no locale applies and a byte above 127 (a negative char) is
// simply not a digit.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A whole decimal number of at most 9 digits, nothing else.
std::optional<int> parseDecimal(std::string_view text)
{
    // Nine digits at most keep v within int: 999999999 is below INT_MAX (2147483647). No sign is
    // taken, so "+3" and "-3" fail.
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    int v = 0;
    for (char c : text) {
        if (!isDigit(c))
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool hasControlCharacter(std::string_view text)
{
    // Bytes below 32 and DEL are refused; bytes from 128 up pass, since c is unsigned.
    for (unsigned char c : text)
        if (c < 32 || c == 127)
            return true;
    return false;
}

std::optional<bool> parseOnOff(std::string_view text)
{
    // "1" and "0" are taken as on and off too.
    if (text == "on" || text == "1")
        return true;
    if (text == "off" || text == "0")
        return false;
    return std::nullopt;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    // substr(0, n) on a shorter text gives the whole text, so a text shorter than the prefix
    // compares unequal instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

// A name of the bench file begins with a letter or _; a number never does.
bool looksLikeName(std::string_view text)
{
    // Only the first character is looked at here; the rest of a name is checked with
    // benchfile::isName by the caller.
    return !text.empty()
        && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')
            || text[0] == '_');
}

} // namespace

std::optional<int> parseRelayByte(std::string_view text)
{
    // The prefix picks the base: "0x85" reads "85" in base 16 as 8*16+5 = 133, and "0b10000101"
    // gives the same 133.
    int base = 10;
    if (startsWith(text, "0x") || startsWith(text, "0X")) {
        base = 16;
        text.remove_prefix(2);
    } else if (startsWith(text, "0b") || startsWith(text, "0B")) {
        base = 2;
        text.remove_prefix(2);
    }
    // Eight digits is a whole byte in binary; a bare "0x" or "0b" leaves nothing and fails.
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    int v = 0;
    for (char c : text) {
        int digit;
        if (isDigit(c))
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // Every base accepts the letters a-f as digits first, and this rejects the too-large ones:
        // "1a" fails in decimal (10 >= 10), "0b12" fails in binary (2 >= 2).
        if (digit >= base)
            return std::nullopt;
        v = v * base + digit;
    }
    // The range is checked on the value, so leading zeros pass: "0255" is 255, while "256" and
    // "0x100" fail.
    if (v > 255)
        return std::nullopt;
    return v;
}

std::optional<SwitchWord> parseSwitchWord(std::string_view word, std::string& error,
                                          std::string* name)
{
    // Cleared first, so a numeric word leaves *name empty even when the caller reuses the string.
    if (name)
        name->clear();
    const auto fail = [&](const std::string& why) -> std::optional<SwitchWord> {
        error = relaylink::quotedText(word, kShownArgument) + ": " + why;
        return std::nullopt;
    };
    // Split at the first '='; any later '=' becomes part of the value and makes it fail.
    const auto equals = word.find('=');
    if (equals == std::string_view::npos)
        return fail("expected CARD.RELAY=on|off or CARD=BYTE");
    const std::string_view target = word.substr(0, equals);
    const std::string_view value = word.substr(equals + 1);
    SwitchWord result;
    // A word starting with a letter or _ takes the name path. Only on or off follows a name, so a
    // whole card byte can't be set by name.
    if (looksLikeName(target)) {
        if (!benchfile::isName(target))
            return fail("a relay name holds only letters, digits, _ and - (at most 64)");
        const auto on = parseOnOff(value);
        if (!on)
            return fail("a relay is switched on or off");
        if (name)
            *name = std::string(target);
        // An engaged relay of 0 marks the word as one relay with value 0 or 1, not a card byte;
        // card stays 0 until resolveNames gives both.
        result.relay = 0;
        result.value = *on ? 1 : 0;
        return result;
    }
    const auto dot = target.find('.');
    // Without a dot, substr(0, npos) takes the whole target, so "2=0x81" is card 2 with byte 129.
    // ".3=on" leaves an empty card and fails.
    const auto card = parseDecimal(target.substr(0, dot));
    if (!card || *card < 1 || *card > 4)
        return fail("the card is 1 to 4");
    result.card = *card;
    if (dot == std::string_view::npos) {
        const auto byte = parseRelayByte(value);
        if (!byte)
            return fail("a card's relay byte is 0 to 255 (decimal, 0x.. or 0b..)");
        result.value = *byte;
        return result;
    }
    // "2.3=on" gives card 2, relay 3, value 1; "2.=on" leaves an empty relay and fails with "the
    // relay is 1 to 8".
    const auto relay = parseDecimal(target.substr(dot + 1));
    if (!relay || *relay < 1 || *relay > 8)
        return fail("the relay is 1 to 8");
    const auto on = parseOnOff(value);
    if (!on)
        return fail("a relay is switched on or off");
    result.relay = *relay;
    result.value = *on ? 1 : 0;
    return result;
}

std::optional<PortName> parsePortName(std::string_view text, std::string& error)
{
    const auto fail = [&](const std::string& why) -> std::optional<PortName> {
        error = "port " + relaylink::quotedText(text, kShownArgument) + ": " + why;
        return std::nullopt;
    };
    if (text.empty())
        return fail("empty");
    if (hasControlCharacter(text))
        return fail("control characters in a port name");
    // The library takes a device name of at most 4095 characters.
    if (text.size() > 4095)
        return fail("longer than 4095 characters");
    PortName port;
    // Exactly four characters, "COM" or "com" (not "Com"), then 1 to 4; "COM5" falls through to
    // the final failure.
    if (text.size() == 4 && (startsWith(text, "COM") || startsWith(text, "com")) && text[3] >= '1'
        && text[3] <= '4') {
        port.kind = PortName::Kind::Com;
        port.com = text[3] - '0';
        return port;
    }
    const auto scheme = text.find("://");
    if (scheme != std::string_view::npos) {
        if (scheme == 0)
            return fail("a URL needs a scheme (rfc2217://HOST:PORT, tcp://HOST:PORT)");
        // Only the scheme's characters are checked; the rest of the URL is passed on as given.
        for (char c : text.substr(0, scheme)) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)
                || c == '+' || c == '-' || c == '.';
            if (!ok)
                return fail("not a URL scheme");
        }
        port.kind = PortName::Kind::Url;
        port.target = std::string(text);
        return port;
    }
    if (text.find('/') != std::string_view::npos) {
        port.kind = PortName::Kind::Device;
        port.target = std::string(text);
        return port;
    }
    return fail("expected COM1 to COM4, a device path (with a slash) or a URL");
}

std::optional<WatchUntil> parseUntil(std::string_view text, std::string& error, std::string* name)
{
    if (name)
        name->clear();
    // With no '=', target is the whole text and on stays empty, so the word can only fail.
    const auto equals = text.find('=');
    const std::string_view target = text.substr(0, equals);
    const auto on
        = equals == std::string_view::npos ? std::nullopt : parseOnOff(text.substr(equals + 1));
    // A name is tried first, and only when the value is on or off; a name comes back with input 0
    // for resolveNames.
    if (on && benchfile::isName(target)) {
        if (name)
            *name = std::string(target);
        return WatchUntil{0, *on};
    }
    const auto input = parseDecimal(target);
    // Every failure gives the same message, whether the number, its range or the on/off value was
    // wrong.
    if (!input || *input < 1 || *input > 30 || !on) {
        error = "--until " + relaylink::quotedText(text, kShownArgument)
            + ": expected INPUT=on|off, input 1 to 30 or a name of the bench file";
        return std::nullopt;
    }
    return WatchUntil{*input, *on};
}

std::optional<std::string> resolveNames(Invocation& inv, const benchfile::BenchFile& bench)
{
    std::string error;
    // switches and switchNames are pushed together by parseCommandLine, so index i names
    // switches[i]; an empty name is a numeric word and is skipped.
    for (std::size_t i = 0; i < inv.switches.size() && i < inv.switchNames.size(); ++i) {
        if (inv.switchNames[i].empty())
            continue;
        const auto relay = bench.relayOf(inv.switchNames[i], error);
        // The first unknown name ends the call with its reason; switches before it are already
        // resolved in inv.
        if (!relay)
            return error;
        inv.switches[i].card = relay->card;
        inv.switches[i].relay = relay->relay;
    }
    // Only a --until given by name is looked up; the reason gets the "--until: " prefix so the
    // user can tell it from a relay's.
    if (inv.until && !inv.untilName.empty()) {
        const auto input = bench.inputOf(inv.untilName, error);
        if (!input)
            return "--until: " + error;
        inv.until->input = *input;
    }
    return std::nullopt;
}

ParseResult parseCommandLine(const std::vector<std::string>& args)
{
    ParseResult result;
    Invocation inv;
    std::optional<std::string> verbWord;
    std::vector<std::string> operands;
    // Flags of options given, so that each can be checked against the command after the loop,
    // since options may come before the command word.
    bool untilGiven = false, timeoutGiven = false, strictGiven = false, realtimeGiven = false,
         onExitGiven = false, lineTimeoutGiven = false;
    // The invocation is only set on success, so a failed result has an error and no invocation.
    const auto fail = [&](std::string why) {
        result.error = std::move(why);
        return result;
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next word whatever it looks like and moves i past it: "--port --json" makes
        // "--json" the port, which then fails as a port name.
        const auto value = [&](std::string& out) {
            if (i + 1 >= args.size())
                return false;
            out = args[++i];
            return true;
        };
        std::string v;
        // --help and --version end the scan at once, ignoring all later words; an unknown command
        // word before them is not yet checked, so "relayctl bogus --help" prints help.
        if (a == "--help" || a == "-h") {
            inv.verb = Verb::Help;
            result.invocation = inv;
            return result;
        } else if (a == "--version") {
            inv.verb = Verb::Version;
            result.invocation = inv;
            return result;
        } else if (a == "--json") {
            inv.json = true;
        } else if (a == "--assume-off") {
            inv.assumeOff = true;
        } else if (a == "--strict") {
            inv.strict = strictGiven = true;
        } else if (a == "--no-realtime") {
            inv.realtime = false;
            realtimeGiven = true;
        } else if (a == "--times") {
            inv.times = true;
        } else if (a == "--bench") {
            // Only the name is taken here; the file is read later, by benchOf.
            if (!value(v) || v.empty())
                return fail("--bench needs a file name");
            inv.bench = v;
        } else if (a == "--port") {
            if (!value(v))
                return fail("--port needs a value");
            std::string error;
            auto port = parsePortName(v, error);
            if (!port)
                return fail(error);
            inv.port = *port;
        } else if (a == "--stop-bits") {
            if (!value(v))
                return fail("--stop-bits needs a value");
            if (v != "1" && v != "2")
                return fail("--stop-bits is 1 or 2, not "
                            + relaylink::quotedText(v, kShownArgument));
            // v is "1" or "2" here, so v[0] - '0' gives 1 or 2.
            inv.stopBits = v[0] - '0';
        } else if (a == "--on-exit") {
            if (!value(v))
                return fail("--on-exit needs keep, off or pattern BITS");
            if (v == "keep") {
                inv.onExit = OnExit::Keep;
            } else if (v == "off") {
                inv.onExit = OnExit::Off;
                // Zeroed so a later --on-exit off wins over an earlier pattern's bytes; each
                // --on-exit replaces the one before.
                inv.onExitBytes = {};
            } else if (v == "pattern") {
                // pattern takes a second word; patternBytes gives the four card bytes or a reason,
                // so a bad pattern fails now, before any port is opened.
                if (!value(v))
                    return fail("--on-exit pattern needs a pattern of up to 32 positions");
                std::string error;
                const auto bytes = patternBytes(v, error);
                if (!bytes)
                    return fail("--on-exit pattern " + relaylink::quotedText(v, kShownArgument)
                                + ": " + error);
                inv.onExit = OnExit::Pattern;
                inv.onExitBytes = *bytes;
                inv.onExitPattern = v;
            } else {
                return fail("--on-exit is keep, off or pattern BITS, not "
                            + relaylink::quotedText(v, kShownArgument));
            }
            onExitGiven = true;
        } else if (a == "--until") {
            if (!value(v))
                return fail("--until needs a value");
            std::string error;
            inv.until = parseUntil(v, error, &inv.untilName);
            if (!inv.until)
                return fail(error);
            untilGiven = true;
        } else if (a == "--timeout" || a == "--line-timeout") {
            if (!value(v))
                return fail(a + " needs a value");
            // strtod sets errno only on trouble, so it is reset first; ERANGE then shows as errno
            // != 0.
            char* end = nullptr;
            errno = 0;
            const double seconds = std::strtod(v.c_str(), &end);
            // Up to a year: beyond that it is a typing slip, and it must fit a timespec.
            if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds < 0
                || seconds > 366.0 * 24 * 3600)
                return fail(a + " is a number of seconds, 0 to one year, not "
                            + relaylink::quotedText(v, kShownArgument));
            if (a == "--timeout") {
                inv.timeoutSeconds = seconds;
                timeoutGiven = true;
            } else {
                inv.lineTimeoutSeconds = seconds;
                lineTimeoutGiven = true;
            }
        } else if (a.size() > 1 && a[0] == '-' && !(a.size() > 1 && isDigit(a[1]))) {
            return fail("unknown option " + relaylink::quotedText(a, kShownArgument));
        } else if (!verbWord) {
            verbWord = a;
        } else {
            operands.push_back(a);
        }
    }

    if (!verbWord)
        return fail("no command given");
    const std::string& verb = *verbWord;
    if (verb == "off") {
        inv.verb = Verb::Off;
    } else if (verb == "set") {
        inv.verb = Verb::Set;
        // At least one word; each is parsed and its name (or empty) pushed in step with it, so
        // resolveNames can pair them by index.
        if (operands.empty())
            return fail("set needs at least one CARD.RELAY=on|off or CARD=BYTE");
        for (const auto& word : operands) {
            std::string error, name;
            auto parsed = parseSwitchWord(word, error, &name);
            if (!parsed)
                return fail(error);
            inv.switches.push_back(*parsed);
            inv.switchNames.push_back(name);
        }
        // Operands a command has taken are cleared, so the check after the chain only catches
        // extra words; off, show, inputs, watch and help take none.
        operands.clear();
    } else if (verb == "pattern") {
        inv.verb = Verb::Pattern;
        if (operands.size() != 1)
            return fail("pattern needs one pattern of up to 32 positions");
        // The pattern's text is kept as given; nothing here checks its positions.
        inv.pattern = operands[0];
        operands.clear();
    } else if (verb == "show") {
        inv.verb = Verb::Show;
    } else if (verb == "inputs") {
        inv.verb = Verb::Inputs;
    } else if (verb == "watch") {
        inv.verb = Verb::Watch;
    } else if (verb == "run") {
        inv.verb = Verb::Run;
        // With no operand the script stays at the Invocation's default, "Pendrel.txt".
        if (operands.size() > 1)
            return fail("run takes one script file");
        if (!operands.empty()) {
            if (operands[0].empty())
                return fail("run: the script file name is empty");
            inv.script = operands[0];
        }
        operands.clear();
    } else if (verb == "help") {
        // Unlike --help, the word help still goes through the operand and option checks: "help x"
        // fails.
        inv.verb = Verb::Help;
    } else {
        return fail("unknown command " + relaylink::quotedText(verb, kShownArgument));
    }
    if (!operands.empty())
        return fail(verb + " takes no argument "
                    + relaylink::quotedText(operands[0], kShownArgument));
    // These checks run only after the command is known; --json, --port, --bench, --stop-bits,
    // --assume-off and --times are taken with any command.
    if ((untilGiven || timeoutGiven) && inv.verb != Verb::Watch)
        return fail("--until and --timeout belong to watch");
    if (onExitGiven && inv.verb != Verb::Run && inv.verb != Verb::Watch)
        return fail("--on-exit belongs to run and watch");
    if (lineTimeoutGiven && inv.verb != Verb::Run && inv.verb != Verb::Watch)
        return fail("--line-timeout belongs to run and watch");
    if ((strictGiven || realtimeGiven) && inv.verb != Verb::Run)
        return fail("--strict and --no-realtime belong to run");
    result.invocation = inv;
    return result;
}

} // namespace relayctl
