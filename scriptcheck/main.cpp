// pendrel-check: shows what the relay panel will do with a switching script
// before any relay moves. Lists the run step by step, warns about the traps of
// the script language in the form editors understand, and draws the run as a
// timing diagram on request. With --trace it sets a recorded run (a serial
// library trace) against the script's plan instead of listing it.
//
//   pendrel-check [--svg OUT.svg] [--mode MODE] [--bench BENCH.toml] [FILE]
//                                             FILE defaults to Pendrel.txt
//   pendrel-check --trace TRACE [--tolerance MS] [--port COMn] [--svg OUT.svg] [--mode MODE] [FILE]
//   pendrel-check --help | --version
//
// MODE is the port mode text of the line the script will drive, as OPENCOM
// takes it (default the panel's, COM1:9600,N,8,2); only the warning about
// intervals shorter than a step's frames depends on it. With a bench file
// every pattern step is also checked against its interlocks, and each one it
// breaks is a warning.
//
// OUT.svg "-" writes the picture to standard output instead of the listing.
// The picture never takes the place of the script it checks or the trace it
// reads: an OUT.svg that is one of them (the same name, another link to it, a
// symbolic link to it) is refused before anything is written. It is written
// as benchsim/simcore/written_file.h writes: to a regular file only, never
// through another user's link in a shared folder, beside and renamed into
// place.
//
// Exit status: 0 no warnings, 1 warnings, 2 the file, the trace or OUT.svg
// cannot be read (written), OUT.svg is FILE or TRACE, the bench file is not
// valid, or the command line is wrong; 3 the traced run departs from the plan (a step missed or sent twice,
// a send not in the plan, an onset error beyond --tolerance, or a damaged
// trace).

#include "benchsim/simcore/trace_input.h"
#include "benchsim/simcore/written_file.h"
#include "scriptcheck/comparison_svg.h"
#include "scriptcheck/listing.h"
#include "scriptcheck/run_comparison.h"
#include "scriptcheck/script_check.h"
#include "scriptcheck/timing_svg.h"

#include "relaylink/program_version.h"
#include "relaypanel/core/shown_text.h"
#include "seriallib/line_rules.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kExitClean = 0;
constexpr int kExitWarnings = 1;
constexpr int kExitTrouble = 2;
constexpr int kExitDeparts = 3;

void usage(std::FILE* to)
{
    std::fputs("usage: pendrel-check [--svg OUT.svg] [--mode MODE] [--bench BENCH.toml] [FILE]\n"
               "       pendrel-check --trace TRACE [--tolerance MS] [--port COMn] [--svg OUT.svg] "
               "[--mode MODE] [FILE]\n"
               "Lists what the relay panel does with the switching script FILE (default\n"
               "Pendrel.txt), warns about its traps and, with --svg, draws its timing diagram\n"
               "(--svg - writes it to standard output instead of the listing). With --trace,\n"
               "sets the run recorded in TRACE (RELAYBENCH_TRACE) against the script's plan:\n"
               "each step's planned and actual onset, steps missed or sent twice; --svg draws\n"
               "plan and run one above the other.\n"
               "--mode: the line's port mode text, as the panel opens it (default\n"
               "COM1:9600,N,8,2); the line time of a step's frames follows it.\n"
               "--bench: every pattern that breaks an interlock of the bench file is a\n"
               "warning too.\n"
               "--version: the program's name and version.\n"
               "Exit status: 0 no warnings, 1 warnings, 2 file or trace not readable, picture\n"
               "not writable, OUT.svg the same file as FILE or TRACE, or bench file not valid,\n"
               "3 the run departs from the plan (or an onset error exceeds --tolerance MS).\n",
               to);
}

namespace fs = std::filesystem;

// The path a name leads to, symbolic links followed as far as they go (the
// last one may point to a file that does not exist yet).
fs::path resolved(const std::string& name)
{
    std::error_code error;
    fs::path path = fs::absolute(name, error);
    if (error)
        return name;
    for (int links = 0; links < 40 && fs::is_symlink(fs::symlink_status(path, error)); ++links) {
        const fs::path target = fs::read_symlink(path, error);
        if (error)
            break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    const fs::path canonical = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

// True when writing to output would write over input: the same file by
// device and inode (also through a hard or symbolic link), or the same path.
bool sameFile(const std::string& output, const std::string& input)
{
    struct stat out {
    }, in{};
    if (::stat(output.c_str(), &out) == 0 && ::stat(input.c_str(), &in) == 0)
        return out.st_dev == in.st_dev && out.st_ino == in.st_ino;
    return resolved(output) == resolved(input);
}

// Names of files and options come from outside: shown escaped (\xNN), so a
// complaint stays one line and sends the terminal no control sequence.
bool trouble(const std::string& message)
{
    std::fprintf(stderr, "pendrel-check: %s\n", relaypanel::shownText(message).c_str());
    return false;
}

struct Arguments {
    std::string file = "Pendrel.txt";
    std::string svgPath;
    std::string bench; // the bench file, or empty
    LineMode line = scriptcheck::panelLine();
    bool version = false;
    std::string trace;
    std::optional<double> toleranceMs;
    int port = 0;
    bool help = false;
};

// Nothing on a mistake (said on standard error).
std::optional<Arguments> parse(int argc, char** argv)
{
    Arguments a;
    bool fileGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            a.help = true;
            return a;
        }
        if (arg == "--version") {
            a.version = true;
            return a;
        }
        if (arg == "--mode") {
            if (i + 1 >= argc || !lineModeParse(argv[i + 1], &a.line)) {
                const std::string given
                    = i + 1 < argc ? ", not " + relaypanel::quotedText(argv[i + 1]) : "";
                trouble("--mode needs a port mode text such as COM1:9600,N,8,2" + given);
                return std::nullopt;
            }
            ++i;
            continue;
        }
        if (arg == "--svg" || arg == "--trace" || arg == "--tolerance" || arg == "--port"
            || arg == "--bench") {
            const std::string value = i + 1 < argc ? argv[++i] : "";
            if (value.empty()) {
                trouble(arg + " needs a value");
                return std::nullopt;
            }
            if (arg == "--svg") {
                a.svgPath = value;
            } else if (arg == "--bench") {
                a.bench = value;
            } else if (arg == "--trace") {
                a.trace = value;
            } else if (arg == "--tolerance") {
                char* end = nullptr;
                errno = 0;
                const double ms = std::strtod(value.c_str(), &end);
                if (*end != '\0' || errno != 0 || !(ms >= 0) || ms > 1e9) {
                    trouble("--tolerance needs milliseconds, 0 or more, not "
                            + relaypanel::quotedText(value, 80));
                    return std::nullopt;
                }
                a.toleranceMs = ms;
            } else {
                const std::string digits = value.rfind("COM", 0) == 0 ? value.substr(3) : "";
                const int n = digits.size() >= 1 && digits.size() <= 2
                        && digits.find_first_not_of("0123456789") == std::string::npos
                        && digits[0] != '0'
                    ? std::atoi(digits.c_str())
                    : 0;
                if (n < 1) {
                    trouble("--port needs COM1 .. COM99, not " + relaypanel::quotedText(value, 80));
                    return std::nullopt;
                }
                a.port = n;
            }
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            trouble("unknown option " + relaypanel::quotedText(arg, 80));
            return std::nullopt;
        } else if (fileGiven) {
            trouble("one script at a time");
            return std::nullopt;
        } else {
            a.file = arg;
            fileGiven = true;
        }
    }
    if (a.trace.empty() && (a.toleranceMs || a.port != 0)) {
        trouble("--tolerance and --port go with --trace");
        return std::nullopt;
    }
    return a;
}

// pendrel-check --trace: the comparison on out (or its picture), the exit status.
int compareWithTrace(const Arguments& a, const scriptcheck::CheckResult& checked,
                     benchsim::WrittenFile* picture)
{
    std::string reason;
    auto input = benchsim::TraceInput::open(a.trace, reason);
    if (!input) {
        trouble("cannot read " + a.trace + ": " + reason);
        return kExitTrouble;
    }
    const scriptcheck::TracedRun run = scriptcheck::readTracedRun(input->reader(), a.port);
    const auto& s = run.summary;
    std::ostringstream damage;
    const bool damaged
        = benchsim::reportTrace(s, "pendrel-check: --trace: " + a.trace + ": ", damage) != 0;
    std::cerr << damage.str();
    if (s.notATrace || s.bytes == 0 || s.readError != 0)
        return kExitTrouble;

    const std::int64_t spanMs
        = run.sends.empty() ? 0 : (run.sends.back().onsetUs - run.sends.front().onsetUs) / 1000 + 1;
    const auto plan = scriptcheck::planRun(a.file, spanMs, &reason);
    if (!plan) {
        trouble("cannot read " + a.file + ": " + reason);
        return kExitTrouble;
    }
    const scriptcheck::Comparison c = scriptcheck::compareRun(*plan, run);
    const std::string title = a.trace + " against " + a.file;
    if (a.svgPath == "-")
        std::cout << scriptcheck::comparisonSvg(c, *plan, run, title) << std::flush;
    else
        std::cout << scriptcheck::comparisonListing(c, *plan, run, a.trace, a.file) << std::flush;
    std::cerr << scriptcheck::warningLines(checked, a.file) << std::flush;
    if (!std::cout) {
        trouble("cannot write to standard output");
        return kExitTrouble;
    }
    if (picture) {
        picture->stream() << scriptcheck::comparisonSvg(c, *plan, run, title);
        if (const auto failure = picture->commit()) {
            trouble("cannot write " + a.svgPath + ": " + *failure);
            return kExitTrouble;
        }
    }
    if (scriptcheck::departs(c, a.toleranceMs) || damaged)
        return kExitDeparts;
    return checked.warnings.empty() ? kExitClean : kExitWarnings;
}

} // namespace

int main(int argc, char** argv)
{
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        usage(stderr);
        return kExitTrouble;
    }
    const Arguments& a = *arguments;
    if (a.help) {
        usage(stdout);
        return kExitClean;
    }
    if (a.version) {
        std::printf("%s\n", relaylink::versionLine("pendrel-check").c_str());
        return kExitClean;
    }

    const bool svgToOutput = a.svgPath == "-";
    std::unique_ptr<benchsim::WrittenFile> picture;
    if (!a.svgPath.empty() && !svgToOutput) {
        for (const std::string& input : {a.file, a.trace}) {
            if (!input.empty() && sameFile(a.svgPath, input)) {
                trouble(a.svgPath + " is " + (input == a.file ? "the script" : "the trace")
                        + " itself; the picture would overwrite it");
                return kExitTrouble;
            }
        }
        // Checked before anything else happens: a device or another user's
        // link is refused with nothing done.
        std::string reason;
        picture = benchsim::WrittenFile::open(a.svgPath, reason);
        if (!picture) {
            trouble("cannot write " + a.svgPath + ": " + reason);
            return kExitTrouble;
        }
    }

    std::optional<benchfile::BenchFile> bench;
    if (!a.bench.empty()) {
        auto loaded = benchfile::BenchFile::load(a.bench);
        if (const auto* error = std::get_if<benchfile::BenchFileError>(&loaded)) {
            std::fprintf(stderr, "%s\n", error->text().c_str());
            return kExitTrouble;
        }
        bench = std::move(std::get<benchfile::BenchFile>(loaded));
    }

    std::string reason;
    const auto result
        = scriptcheck::checkScript(a.file, &reason, a.line, bench ? &*bench : nullptr);
    if (!result) {
        trouble("cannot read " + a.file + ": " + reason);
        return kExitTrouble;
    }
    if (!a.trace.empty())
        return compareWithTrace(a, *result, picture.get());

    if (svgToOutput)
        std::cout << scriptcheck::timingSvg(*result, a.file) << std::flush;
    else
        std::cout << scriptcheck::listing(*result, a.file) << std::flush;
    std::cerr << scriptcheck::warningLines(*result, a.file) << std::flush;
    if (!std::cout) {
        trouble("cannot write to standard output");
        return kExitTrouble;
    }
    if (picture) {
        picture->stream() << scriptcheck::timingSvg(*result, a.file);
        if (const auto failure = picture->commit()) {
            trouble("cannot write " + a.svgPath + ": " + *failure);
            return kExitTrouble;
        }
    }
    return result->warnings.empty() ? kExitClean : kExitWarnings;
}
