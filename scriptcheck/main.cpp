// pendrel-check: shows what the relay panel will do with a switching script
// before any relay moves. Lists the run step by step, warns about the traps of
// the script language in the form editors understand, and draws the run as a
// timing diagram on request.
//
//   pendrel-check [--svg OUT.svg] [--mode MODE] [--bench BENCH.toml] [FILE]
//                                             FILE defaults to Pendrel.txt
//   pendrel-check --help | --version
//
// MODE is the port mode text of the line the script will drive, as OPENCOM
// takes it (default the panel's, COM1:9600,N,8,2); only the warning about
// intervals shorter than a step's frames depends on it. With a bench file
// every pattern step is also checked against its interlocks, and each one it
// breaks is a warning.
//
// OUT.svg "-" writes the picture to standard output instead of the listing.
// The picture never takes the place of the script it checks: an OUT.svg that
// is FILE (the same name, another link to it, a symbolic link to it) is
// refused before anything is written. It is written to a temporary file in
// OUT.svg's folder and renamed into place, so a failed write leaves the old
// OUT.svg (or none) and no half picture. A symbolic link OUT.svg keeps
// pointing where it did; the file it points to gets the picture.
//
// Exit status: 0 no warnings, 1 warnings, 2 the file (or OUT.svg) cannot be
// read (written), OUT.svg is FILE, the bench file is not valid, or the
// command line is wrong.

#include "scriptcheck/listing.h"
#include "scriptcheck/script_check.h"
#include "scriptcheck/timing_svg.h"

#include "relaylink/program_version.h"
#include "relaypanel/core/shown_text.h"
#include "seriallib/line_rules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kExitClean = 0;
constexpr int kExitWarnings = 1;
constexpr int kExitTrouble = 2;

void usage(std::FILE* to)
{
    std::fputs("usage: pendrel-check [--svg OUT.svg] [--mode MODE] [--bench BENCH.toml] [FILE]\n"
               "Lists what the relay panel does with the switching script FILE (default\n"
               "Pendrel.txt), warns about its traps and, with --svg, draws its timing diagram\n"
               "(--svg - writes it to standard output instead of the listing).\n"
               "--mode: the line's port mode text, as the panel opens it (default\n"
               "COM1:9600,N,8,2); the line time of a step's frames follows it.\n"
               "--bench: every pattern that breaks an interlock of the bench file is a\n"
               "warning too.\n"
               "--version: the program's name and version.\n"
               "Exit status: 0 no warnings, 1 warnings, 2 file not readable, picture not\n"
               "writable, OUT.svg the same file as FILE, or bench file not valid.\n",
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

// Writes text to a temporary file beside target and renames it over target.
// Nothing when it worked, else the system's reason; no temporary file stays.
std::optional<std::string> writeInPlace(const fs::path& target, const std::string& text)
{
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return std::string(std::strerror(errno));
    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::string(std::strerror(error));
    };
    // An existing picture keeps its permissions; a new one gets those of a
    // newly created file (rw for whom the umask allows).
    struct stat existing { };
    mode_t mode = 0;
    if (::stat(target.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0)
        return fail(errno);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::string(std::strerror(error));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::string(std::strerror(error));
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    std::string file = "Pendrel.txt";
    std::string svgPath;
    std::string benchPath;
    LineMode line = scriptcheck::panelLine();
    bool fileGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return kExitClean;
        }
        if (arg == "--version") {
            std::printf("%s\n", relaylink::versionLine("pendrel-check").c_str());
            return kExitClean;
        }
        if (arg == "--mode") {
            if (i + 1 >= argc || !lineModeParse(argv[i + 1], &line)) {
                const std::string given
                    = i + 1 < argc ? ", not " + relaypanel::quotedText(argv[i + 1]) : "";
                std::fprintf(stderr,
                             "pendrel-check: --mode needs a port mode text such as "
                             "COM1:9600,N,8,2%s\n",
                             given.c_str());
                usage(stderr);
                return kExitTrouble;
            }
            ++i;
            continue;
        }
        if (arg == "--svg") {
            if (i + 1 >= argc) {
                std::fputs("pendrel-check: --svg needs a file name\n", stderr);
                usage(stderr);
                return kExitTrouble;
            }
            svgPath = argv[++i];
            if (svgPath.empty()) {
                std::fputs("pendrel-check: --svg needs a file name\n", stderr);
                usage(stderr);
                return kExitTrouble;
            }
        } else if (arg == "--bench") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fputs("pendrel-check: --bench needs a file name\n", stderr);
                usage(stderr);
                return kExitTrouble;
            }
            benchPath = argv[++i];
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

    const bool svgToOutput = svgPath == "-";
    if (!svgPath.empty() && !svgToOutput && sameFile(svgPath, file)) {
        std::fprintf(stderr,
                     "pendrel-check: %s is the script itself; the picture would overwrite it\n",
                     svgPath.c_str());
        return kExitTrouble;
    }

    std::optional<benchfile::BenchFile> bench;
    if (!benchPath.empty()) {
        auto loaded = benchfile::BenchFile::load(benchPath);
        if (const auto* error = std::get_if<benchfile::BenchFileError>(&loaded)) {
            std::fprintf(stderr, "%s\n", error->text().c_str());
            return kExitTrouble;
        }
        bench = std::move(std::get<benchfile::BenchFile>(loaded));
    }

    std::string reason;
    const auto result = scriptcheck::checkScript(file, &reason, line, bench ? &*bench : nullptr);
    if (!result) {
        std::fprintf(stderr, "pendrel-check: cannot read %s: %s\n", file.c_str(), reason.c_str());
        return kExitTrouble;
    }

    if (svgToOutput)
        std::cout << scriptcheck::timingSvg(*result, file) << std::flush;
    else
        std::cout << scriptcheck::listing(*result, file) << std::flush;
    std::cerr << scriptcheck::warningLines(*result, file) << std::flush;
    if (!std::cout) {
        std::fputs("pendrel-check: cannot write to standard output\n", stderr);
        return kExitTrouble;
    }

    if (!svgPath.empty() && !svgToOutput) {
        if (const auto failure
            = writeInPlace(resolved(svgPath), scriptcheck::timingSvg(*result, file))) {
            std::fprintf(stderr, "pendrel-check: cannot write %s: %s\n", svgPath.c_str(),
                         failure->c_str());
            return kExitTrouble;
        }
    }
    return result->warnings.empty() ? kExitClean : kExitWarnings;
}
