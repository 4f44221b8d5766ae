/*
 * Walks the arguments once, taking the next argument as the value of any option that needs one,
 * and stops at the first error with its message in error. After the walk it checks combinations:
 * --vcd needs --decode, --decode stands with at most --vcd, and there may be no more --link paths
 * than lines.
 */
#include "benchsim/simcore/options.h"

namespace benchsim {

std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error)
{
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A value is taken whatever it looks like, so "--record --quiet" records to a file named
        // --quiet.
        const bool hasValue = i + 1 < args.size();
        if (a == "--lines" || a == "--link" || a == "--record" || a == "-qwindowgeometry"
            || a == "--decode" || a == "--vcd" || a == "--wire") {
            if (!hasValue) {
                error = a + " needs a value";
                return std::nullopt;
            }
            const std::string& v = args[++i];
            if (a == "--lines") {
                // Only a single digit 1..4 passes, so "04" is refused.
                if (v.size() != 1 || v[0] < '1' || v[0] > '4') {
                    error = "--lines must be 1 to 4, not \"" + v + "\"";
                    return std::nullopt;
                }
                o.lines = v[0] - '0';
            } else if (a == "--wire") {
                const auto wire = parseWire(v);
                if (!wire) {
                    error = "--wire \"" + v
                        + "\": expected CARD.RELAY=INPUT@MS (card 1..4, relay 1..8, input 1..30, "
                          "MS 0..60000)";
                    return std::nullopt;
                }
                o.wires.push_back(*wire);
            } else if (v.empty()) {
                error = a
                    + (a == "-qwindowgeometry" ? " needs a geometry such as +0+0"
                                               : " needs a non-empty path");
                return std::nullopt;
            } else if (a == "-qwindowgeometry") {
                o.windowGeometry = v;
            } else if (a == "--decode") {
                o.decode = v;
            } else if (a == "--vcd") {
                o.vcd = v;
            } else if (a == "--link") {
                o.links.push_back(v);
            } else {
                o.record = v;
            }
        } else if (a == "--pace") {
            o.pace = true;
        } else if (a == "--window") {
            o.window = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--stay") {
            o.stay = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else {
            error = "unknown option \"" + a + "\"";
            return std::nullopt;
        }
    }
    if (!o.vcd.empty() && o.decode.empty()) {
        error = "--vcd OUT goes with --decode FILE";
        return std::nullopt;
    }
    // Counting works because every other option adds to args. "--decode F" is 2 arguments and with
    // "--vcd O" it is 4. A repeated --decode or --vcd also breaks the count and is refused.
    if (!o.decode.empty() && args.size() != (o.vcd.empty() ? 2u : 4u)) {
        error = "--decode FILE takes no other option than --vcd OUT";
        return std::nullopt;
    }
    // The check runs after the walk, so --lines may come after the --link options it limits.
    if (static_cast<int>(o.links.size()) > o.lines) {
        error = "more --link paths (" + std::to_string(o.links.size()) + ") than lines ("
            + std::to_string(o.lines) + ")";
        return std::nullopt;
    }
    return o;
}

} // namespace benchsim
