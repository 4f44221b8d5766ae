// relayctl against the bench simulator, with the conditions printed beside
// each figure.
//
// 1. One switching call: `relayctl --times set 1.1=on` (then off, alternating),
//    started 100 times one after the other. Latency = from just before this
//    process starts the call (fork and exec included) to the moment the last
//    SENDBYTE of its frame returned, that is the frame's last byte handed to
//    the line ("sent" of --times, CLOCK_MONOTONIC, which both processes
//    share). Read against the frame's own line time, 5 bytes of 11 bits at
//    9600 baud = 5.7 ms.
// 2. A headless run: a looping script of two patterns at 10 ms, at least 1000
//    steps, ended by SIGTERM. Onset of step k = benchsim's stamp of its card-1
//    frame (benchsim is put on SCHED_FIFO, above relayctl, where allowed, so
//    its stamps do not wait for the CPU); onset error = onset_k - (phase +
//    10 ms * k), the phase being the median of onset_k - 10 ms * k; drift =
//    mean error of the last 50 steps - mean error of the first 50. Also
//    relayctl's own lateness of each step behind its due time (late_ms of
//    --json), and how many steps came more than 1 ms late (from each of them
//    the engine's schedule starts afresh, so that no hold is cut, which the
//    line sees as drift). Quiet, and beside two CPU-bound processes (with and without
//    SCHED_FIFO for relayctl).
// 3. 200 calls started together, call i switching relay (i mod 32) on: wall
//    time from the first start to the last exit, and changes lost: failed calls,
//    frames of a card that lack a relay an earlier frame of that card had, and
//    relays not on at the end; also frames that did not arrive whole and the
//    line errors benchsim saw.
//
// Usage: relayctl_bench [steps of each run, default 1000]

#include "bench/common/figure_table.h"
#include "tests/support/benchsim_process.h"
#include "tests/support/child_process.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

using namespace std::chrono_literals;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::ChildProcess;
using relaybench::testing::ChildStreams;
using relaybench::testing::runProgram;
using relaybench::testing::SimEvent;

namespace {

long long monotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// "times start=N locked=N ..." from --times.
std::map<std::string, long long> parseTimes(const std::string& errors)
{
    std::map<std::string, long long> marks;
    const auto at = errors.find("times ");
    if (at == std::string::npos)
        return marks;
    std::istringstream words(errors.substr(at + 6, errors.find('\n', at) - at - 6));
    std::string word;
    while (words >> word) {
        const auto eq = word.find('=');
        if (eq != std::string::npos)
            marks[word.substr(0, eq)] = std::atoll(word.c_str() + eq + 1);
    }
    return marks;
}

double ms(long long ns)
{
    return static_cast<double>(ns) / 1e6;
}

std::map<std::string, std::string> envFor(const std::string& runtime)
{
    return {{"XDG_RUNTIME_DIR", runtime}};
}

// 1. -------------------------------------------------------------------------
int switchingCall(BenchsimProcess& sim, const std::string& runtime)
{
    const int calls = 100;
    std::vector<double> toSent, whole, startToLocked, lockedToOpened, openedToRecorded,
        recordedToSent;
    runProgram(RELAYCTL_PATH, {"--port", sim.slavePath(), "off"}, envFor(runtime));
    for (int i = 0; i < calls; ++i) {
        const long long t0 = monotonicNs();
        const auto r = runProgram(
            RELAYCTL_PATH,
            {"--times", "--port", sim.slavePath(), "set", i % 2 ? "1.1=off" : "1.1=on"},
            envFor(runtime));
        const long long t1 = monotonicNs();
        const auto marks = parseTimes(r.errors);
        if (r.status != 0 || !marks.count("sent")) {
            std::fprintf(stderr, "relayctl_bench: call %d failed (%d): %s\n", i, r.status,
                         r.errors.c_str());
            return 1;
        }
        toSent.push_back(ms(marks.at("sent") - t0));
        whole.push_back(ms(t1 - t0));
        startToLocked.push_back(ms(marks.at("locked") - marks.at("start")));
        lockedToOpened.push_back(ms(marks.at("opened") - marks.at("locked")));
        openedToRecorded.push_back(ms(marks.at("recorded") - marks.at("opened")));
        recordedToSent.push_back(ms(marks.at("sent") - marks.at("recorded")));
    }
    std::printf("relayctl_bench: %d calls one after the other, each one frame; frame line time "
                "5.7 ms (8N2)\n",
                calls);
    benchfig::printFigure("relayctl.call_to_last_byte_median", benchfig::quantile(toSent, 0.5),
                          "ms", "vs 5.7 line");
    benchfig::printFigure("relayctl.call_to_last_byte_p95", benchfig::quantile(toSent, 0.95), "ms",
                          "vs 5.7 line");
    benchfig::printFigure("relayctl.call_whole_median", benchfig::quantile(whole, 0.5), "ms",
                          "(to exit)");
    benchfig::printFigure("relayctl.call_start_to_locked_median",
                          benchfig::quantile(startToLocked, 0.5), "ms");
    benchfig::printFigure("relayctl.call_locked_to_opened_median",
                          benchfig::quantile(lockedToOpened, 0.5), "ms");
    benchfig::printFigure("relayctl.call_opened_to_recorded_median",
                          benchfig::quantile(openedToRecorded, 0.5), "ms");
    benchfig::printFigure("relayctl.call_recorded_to_sent_median",
                          benchfig::quantile(recordedToSent, 0.5), "ms");
    return 0;
}

// 2. -------------------------------------------------------------------------
struct RunFigures {
    std::vector<double> lineErrors; // ms, from benchsim's stamps
    std::vector<double> selfLate; // ms, relayctl's lateness behind due
    bool realtime = false;
    bool simRealtime = false;
};

bool runScript(const std::string& dir, const std::string& runtime, std::size_t steps, int hogs,
               bool realtime, RunFigures& out)
{
    const std::string record = dir + "/events.csv";
    std::filesystem::remove(record);
    BenchsimProcess sim({"--quiet", "--record", record});
    sched_param param{};
    param.sched_priority = 20;
    out.simRealtime = sched_setscheduler(sim.pid(), SCHED_FIFO, &param) == 0;
    std::vector<std::unique_ptr<ChildProcess>> hogProcesses;
    for (int i = 0; i < hogs; ++i)
        hogProcesses.push_back(std::make_unique<ChildProcess>(
            "/bin/sh", std::vector<std::string>{"-c", "while :; do :; done"}));

    const std::string output = dir + "/run.out", errors = dir + "/run.err";
    const int outFd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> args{"--port", sim.slavePath(), "--json", "run", dir + "/Pendrel.txt"};
    if (!realtime)
        args.push_back("--no-realtime");
    std::optional<int> status;
    {
        ChildProcess run(RELAYCTL_PATH, args, envFor(runtime), ChildStreams{-1, outFd, errFd, ""});
        ::close(outFd);
        ::close(errFd);
        // 10 ms a step, and a little more.
        const auto limit = std::chrono::steady_clock::now()
            + std::chrono::milliseconds(10 * static_cast<long>(steps) + 5000);
        std::size_t seen = 0;
        while (seen < steps + 1 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(200ms);
            std::ifstream in(output);
            seen = 0;
            for (std::string line; std::getline(in, line);)
                seen += line.rfind("{\"step\"", 0) == 0;
        }
        run.signal(SIGTERM);
        status = run.waitForExit(10s);
    }
    hogProcesses.clear();
    if (status != 128 + SIGTERM) {
        std::fprintf(stderr, "relayctl_bench: the run ended with %d\n", status.value_or(-1));
        return false;
    }
    // benchsim writes each event to the record file as it happens (--quiet
    // leaves no state line to wait for): a moment for the last frames.
    std::this_thread::sleep_for(200ms);

    // Onsets at the line: card-1 frames in the record file "time_ms,line,kind,args".
    std::vector<double> onsets;
    std::ifstream csv(record);
    for (std::string line; std::getline(csv, line);) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, ',');)
            cells.push_back(cell);
        if (cells.size() >= 4 && cells[2] == "frame" && cells[3].rfind("1 ", 0) == 0)
            onsets.push_back(std::atof(cells[0].c_str()));
    }
    if (onsets.size() < steps + 1) {
        std::fprintf(stderr, "relayctl_bench: %zu frames seen, %zu wanted\n", onsets.size(),
                     steps + 1);
        return false;
    }
    std::vector<double> phases;
    for (std::size_t k = 0; k <= steps; ++k)
        phases.push_back(onsets[k] - 10.0 * static_cast<double>(k));
    const double phase = benchfig::quantile(phases, 0.5);
    for (std::size_t k = 0; k <= steps; ++k)
        out.lineErrors.push_back(phases[k] - phase);
    std::ifstream in(output);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("\"late_ms\": ");
        if (line.rfind("{\"step\"", 0) == 0 && at != std::string::npos)
            out.selfLate.push_back(std::atof(line.c_str() + at + 11));
    }
    std::ifstream err(errors);
    const std::string errText((std::istreambuf_iterator<char>(err)), {});
    out.realtime = realtime && errText.find("SCHED_FIFO refused") == std::string::npos;
    return true;
}

void printRun(const std::string& label, const RunFigures& f, std::size_t steps)
{
    std::vector<double> magnitudes;
    for (double e : f.lineErrors)
        magnitudes.push_back(std::fabs(e));
    std::printf("relayctl_bench: run %s: %zu steps of 10 ms, relayctl SCHED_FIFO %s, benchsim "
                "SCHED_FIFO %s\n",
                label.c_str(), steps, f.realtime ? "granted" : "not used",
                f.simRealtime ? "granted" : "refused");
    const std::size_t edge = std::min<std::size_t>(50, f.lineErrors.size() / 2);
    double first = 0, last = 0;
    for (std::size_t k = 0; k < edge; ++k) {
        first += f.lineErrors[k] / static_cast<double>(edge);
        last += f.lineErrors[f.lineErrors.size() - 1 - k] / static_cast<double>(edge);
    }
    benchfig::printFigure("relayctl.run_" + label + "_onset_error_median",
                          benchfig::quantile(magnitudes, 0.5), "ms");
    benchfig::printFigure("relayctl.run_" + label + "_onset_error_p95",
                          benchfig::quantile(magnitudes, 0.95), "ms",
                          label == "quiet" ? "< 0.2" : "< 1");
    benchfig::printFigure("relayctl.run_" + label + "_drift_over_" + std::to_string(steps)
                              + "_steps",
                          last - first, "ms");
    benchfig::printFigure("relayctl.run_" + label + "_self_late_median",
                          benchfig::quantile(f.selfLate, 0.5), "ms");
    benchfig::printFigure("relayctl.run_" + label + "_self_late_p95",
                          benchfig::quantile(f.selfLate, 0.95), "ms");
    benchfig::printFigure("relayctl.run_" + label + "_self_late_max",
                          benchfig::quantile(f.selfLate, 1.0), "ms");
    // The engine's schedule starts afresh from a step that came more than
    // its tolerance late (no hold is cut to catch up), so each of these
    // moves the rest of the run later: the drift at the line.
    int restarts = 0;
    for (double late : f.selfLate)
        restarts += late > 1.0;
    benchfig::printFigure("relayctl.run_" + label + "_steps_over_tolerance_late", restarts,
                          "steps");
}

// 3. -------------------------------------------------------------------------
int callsAtOnce(const std::string& runtime)
{
    const int calls = 200;
    const std::string record = runtime + "/at-once.csv";
    BenchsimProcess sim({"--record", record});
    const auto off = runProgram(RELAYCTL_PATH, {"--port", sim.slavePath(), "off"}, envFor(runtime));
    if (off.status != 0) {
        std::fprintf(stderr, "relayctl_bench: off failed (%d): %s\n", off.status,
                     off.errors.c_str());
        return 1;
    }
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const long long t0 = monotonicNs();
    std::vector<std::unique_ptr<ChildProcess>> started;
    for (int i = 0; i < calls; ++i) {
        const int relay = i % 32;
        started.push_back(std::make_unique<ChildProcess>(
            RELAYCTL_PATH,
            std::vector<std::string>{"--port", sim.slavePath(), "set",
                                     std::to_string(relay / 8 + 1) + "."
                                         + std::to_string(relay % 8 + 1) + "=on"},
            envFor(runtime), ChildStreams{-1, devnull, devnull, ""}));
    }
    int failed = 0;
    for (auto& c : started)
        failed += c->waitForExit(120s) != 0;
    const long long t1 = monotonicNs();
    ::close(devnull);
    const auto state = sim.askState();

    int lost = failed;
    std::map<int, int> seenBits;
    std::ifstream csv(record);
    int frames = 0, lineErrors = 0;
    for (std::string line; std::getline(csv, line);) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, ',');)
            cells.push_back(cell);
        if (cells.size() >= 3 && cells[2] == "error")
            ++lineErrors;
        if (cells.size() < 4 || cells[2] != "frame")
            continue;
        int card = 0, byte = 0;
        std::sscanf(cells[3].c_str(), "%d %d", &card, &byte);
        ++frames;
        if ((seenBits[card] & ~byte) != 0)
            ++lost; // this frame dropped a relay an earlier call had switched on
        seenBits[card] |= byte;
    }
    if (!state || state->args.size() < 5) {
        std::fprintf(stderr, "relayctl_bench: benchsim gave no state after the calls\n");
        return 1;
    }
    for (int c = 1; c <= 4; ++c) {
        const int byte = std::atoi(state->args[static_cast<std::size_t>(c)].c_str());
        for (int bit = 0; bit < 8; ++bit)
            lost += !((byte >> bit) & 1);
    }
    std::printf("relayctl_bench: %d calls started together, call i switching relay (i mod 32) on; "
                "%d frames seen\n",
                calls, frames);
    benchfig::printFigure("relayctl.calls_200_at_once_wall", ms(t1 - t0), "ms");
    benchfig::printFigure("relayctl.calls_200_at_once_lost", lost, "changes", "0");
    // Frames that did not arrive whole: the change they carried may still be
    // on the cards, through a later call's frame of the same card.
    benchfig::printFigure("relayctl.calls_200_at_once_frames_missing", 4 + calls - frames, "frames",
                          "0");
    benchfig::printFigure("relayctl.calls_200_at_once_line_errors", lineErrors, "errors", "0");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t steps
        = argc > 1 ? static_cast<std::size_t>(std::max(10, std::atoi(argv[1]))) : 1000;
    char pattern[] = "/tmp/relayctl-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string dir = pattern;
    int status = 0;
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("relayctl_bench: load average at the start %.2f %.2f %.2f on %ld cores\n",
                    load[0], load[1], load[2], sysconf(_SC_NPROCESSORS_ONLN));
    {
        BenchsimProcess sim({"--quiet"});
        status |= switchingCall(sim, dir);
    }

    std::ofstream(dir + "/Pendrel.txt") << "10000000000000000000000000000001,10\n"
                                           "01000000000000000000000000000010,10\nEndl\n";
    const struct {
        const char* label;
        int hogs;
        bool realtime;
    } runs[] = {{"quiet", 0, true}, {"two_hogs", 2, true}, {"two_hogs_no_fifo", 2, false}};
    for (const auto& r : runs) {
        RunFigures figures;
        if (runScript(dir, dir, steps, r.hogs, r.realtime, figures))
            printRun(r.label, figures, steps);
        else
            status = 1;
    }

    status |= callsAtOnce(dir);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
