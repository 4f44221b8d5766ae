// Figures for reading traces: benchsim --decode as text and as a waveform
// dump (--vcd) over traces of 3 and 30 MB (a day of a bench's traffic), and
// pendrel-check --trace over an hour's run of a script. Each is run as the
// program it is; its time is the wall clock from start to exit, its memory
// the peak resident size the kernel reports for it (wait4). Prints FIGURE
// lines; never passes or fails on time.

#include "bench/common/figure_table.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Ran {
    int status = -1;
    double seconds = 0;
    double peakMb = 0;
};

// Runs program with args, standard output and error to /dev/null.
Ran run(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Ran r;
    pid_t pid = -1;
    const auto start = Clock::now();
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        return r;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

// One trace line at microsecond us of the monotonic clock.
void line(std::FILE* out, long long us, int port, const char* event)
{
    const long long s = us / 1000000;
    std::fprintf(out, "2026-12-13T%02lld:%02lld:%02lld.%06lldZ %lld.%06lld COM%d %s\n",
                 s / 3600 % 24, s / 60 % 60, s % 60, us % 1000000, 1000 + s, us % 1000000, port,
                 event);
}

void frames(std::FILE* out, long long& us, int port, const int bytes[4])
{
    char event[16];
    for (int card = 1; card <= 4; ++card)
        for (const int b : {27, card, 64, bytes[card - 1], 0}) {
            std::snprintf(event, sizeof event, "tx %02x", b);
            line(out, us, port, event);
            us += 3;
        }
}

// A day's bench: the panel's direct control on COM1 (four frames every 100
// ms, the boxes changing now and then) and the bridge on COM2 (a query round
// every 10 s, an input event a second), until the file holds bytes bytes.
std::uintmax_t writeBenchTrace(const std::string& path, std::uintmax_t bytes)
{
    std::FILE* out = std::fopen(path.c_str(), "w");
    std::fprintf(out, "# relaybench-trace 1 TALVO pid 1000\n");
    line(out, 0, 1, "open /dev/ttyUSB0 9600,N,8,2");
    line(out, 10, 2, "open /dev/ttyUSB1 9600,N,8,1");
    long long us = 1000;
    unsigned seed = 1;
    int boxes[4] = {0, 0, 0, 0};
    for (long tick = 0; static_cast<std::uintmax_t>(std::ftell(out)) < bytes; ++tick) {
        seed = seed * 1103515245u + 12345u;
        if (tick % 37 == 0)
            boxes[seed % 4] = static_cast<int>(seed >> 8) & 0xff;
        long long at = tick * 100000;
        frames(out, at, 1, boxes);
        if (tick % 10 == 5) {
            char event[16];
            std::snprintf(event, sizeof event, "rx %02x",
                          (seed >> 16) % 2 ? 129 + static_cast<int>(seed % 30)
                                           : 65 + static_cast<int>(seed % 30));
            line(out, at + 50000, 2, event);
        }
        if (tick % 100 == 7)
            for (int q = 32; q <= 35; ++q) {
                char event[16];
                std::snprintf(event, sizeof event, "tx %02x", q);
                line(out, at + 60000 + q, 2, event);
                std::snprintf(event, sizeof event, "rx %02x",
                              static_cast<int>(seed >> (q - 28)) & 0xff);
                line(out, at + 61000 + q, 2, event);
            }
        us = at;
    }
    line(out, us + 100000, 1, "close");
    line(out, us + 100010, 2, "close");
    std::fclose(out);
    return std::filesystem::file_size(path);
}

// An hour of relayctl running a looping script of four patterns 100 ms
// apart: its sends as the panel's schedule puts them, a little late now and
// then.
void writeHourOfScript(const std::string& script, const std::string& trace)
{
    std::ofstream(script) << "11110000000000000000000000000000,100\n"
                             "00001111000000000000000000000000,100\n"
                             "00000000111100000000000000001111,100\n"
                             "00000000000000000000000000000000,100\n"
                             "Endl\n";
    const int patterns[4][4] = {{240, 0, 0, 0}, {15, 0, 0, 0}, {0, 240, 0, 15}, {0, 0, 0, 0}};
    std::FILE* out = std::fopen(trace.c_str(), "w");
    std::fprintf(out, "# relaybench-trace 1 TALVO pid 1001\n");
    line(out, 0, 1, "open /dev/ttyUSB0 9600,N,8,2");
    unsigned seed = 7;
    const long steps = 3600L * 10;
    for (long k = 0; k < steps; ++k) {
        seed = seed * 1103515245u + 12345u;
        long long at = 50000 + k * 100000 + (seed >> 20) % 800;
        frames(out, at, 1, patterns[k % 4]);
    }
    line(out, 50000 + steps * 100000, 1, "close");
    std::fclose(out);
}

} // namespace

int main()
{
    char pattern[] = "/tmp/relaybench-trace-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern;
    int failures = 0;

    for (const std::uintmax_t target : {std::uintmax_t{3} << 20, std::uintmax_t{30} << 20}) {
        const std::string trace = dir + "/day.trace";
        const double mb = static_cast<double>(writeBenchTrace(trace, target)) / 1e6;
        const std::string size = std::to_string(static_cast<int>(mb + 0.5)) + " MB trace";
        const Ran text = run(BENCHSIM_PATH, {"--decode", trace});
        const Ran vcd = run(BENCHSIM_PATH, {"--decode", trace, "--vcd", dir + "/day.vcd"});
        failures += text.status != 0 || vcd.status != 0;
        benchfig::printFigure("benchsim --decode, " + size + ": throughput", mb / text.seconds,
                              "MB/s");
        benchfig::printFigure("benchsim --decode, " + size + ": peak memory", text.peakMb, "MB");
        benchfig::printFigure("benchsim --decode --vcd, " + size + ": throughput", mb / vcd.seconds,
                              "MB/s", "> 0.5 (30 MB in a minute)");
        benchfig::printFigure("benchsim --decode --vcd, " + size + ": time", vcd.seconds, "s",
                              "< 60");
        benchfig::printFigure("benchsim --decode --vcd, " + size + ": peak memory", vcd.peakMb,
                              "MB", "same for 3 and 30 MB");
        std::filesystem::remove(trace);
        std::filesystem::remove(dir + "/day.vcd");
    }

    const std::string script = dir + "/Pendrel.txt", hour = dir + "/hour.trace";
    writeHourOfScript(script, hour);
    const double hourMb = static_cast<double>(std::filesystem::file_size(hour)) / 1e6;
    const Ran check = run(PENDREL_CHECK_PATH, {"--trace", hour, script});
    failures += check.status != 0;
    benchfig::printFigure("pendrel-check --trace, an hour of 100 ms steps (36000, "
                              + std::to_string(static_cast<int>(hourMb + 0.5)) + " MB): time",
                          check.seconds, "s");
    benchfig::printFigure("pendrel-check --trace, an hour of 100 ms steps: peak memory",
                          check.peakMb, "MB");
    std::filesystem::remove_all(dir);
    if (failures > 0)
        std::fprintf(stderr, "trace_bench: %d runs did not end with status 0\n", failures);
    return failures > 0 ? 1 : 0;
}
