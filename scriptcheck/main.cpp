// pendrel-check: shows what the relay panel will do with a switching script
// before any relay moves. Lists the run step by step, warns about the traps of
// the script language in the form editors understand, and draws the run as a
// timing diagram on request.
//
//   pendrel-check [--svg OUT.svg] [FILE]      FILE defaults to Pendrel.txt
//
// Exit status: 0 no warnings, 1 warnings, 2 the file (or OUT.svg) cannot be
// read (written) or the command line is wrong.

#include "scriptcheck/listing.h"
#include "scriptcheck/script_check.h"
#include "scriptcheck/timing_svg.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

constexpr int kExitClean = 0;
constexpr int kExitWarnings = 1;
constexpr int kExitTrouble = 2;

void usage(std::FILE* to)
{
    std::fputs("usage: pendrel-check [--svg OUT.svg] [FILE]\n"
               "Lists what the relay panel does with the switching script FILE (default\n"
               "Pendrel.txt), warns about its traps and, with --svg, draws its timing diagram.\n"
               "Exit status: 0 no warnings, 1 warnings, 2 file not readable.\n",
               to);
}

} // namespace

int main(int argc, char** argv)
{
    std::string file = "Pendrel.txt";
    std::string svgPath;
    bool fileGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return kExitClean;
        }
        if (arg == "--svg") {
            if (i + 1 >= argc) {
                std::fputs("pendrel-check: --svg needs a file name\n", stderr);
                usage(stderr);
                return kExitTrouble;
            }
            svgPath = argv[++i];
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            std::fprintf(stderr, "pendrel-check: unknown option %s\n", arg.c_str());
            usage(stderr);
            return kExitTrouble;
        } else if (fileGiven) {
            std::fputs("pendrel-check: one script at a time\n", stderr);
            usage(stderr);
            return kExitTrouble;
        } else {
            file = arg;
            fileGiven = true;
        }
    }

    std::string reason;
    const auto result = scriptcheck::checkScript(file, &reason);
    if (!result) {
        std::fprintf(stderr, "pendrel-check: cannot read %s: %s\n", file.c_str(), reason.c_str());
        return kExitTrouble;
    }

    std::cout << scriptcheck::listing(*result, file) << std::flush;
    std::cerr << scriptcheck::warningLines(*result, file) << std::flush;

    if (!svgPath.empty()) {
        std::ofstream out(svgPath, std::ios::binary | std::ios::trunc);
        out << scriptcheck::timingSvg(*result, file);
        out.close();
        if (!out) {
            std::fprintf(stderr, "pendrel-check: cannot write %s: %s\n", svgPath.c_str(),
                         std::strerror(errno));
            return kExitTrouble;
        }
    }
    return result->warnings.empty() ? kExitClean : kExitWarnings;
}
