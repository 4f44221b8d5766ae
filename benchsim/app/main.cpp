// benchsim: relay cards and an input module on simulated serial lines, so the
// programs can be tried, tested and shown without hardware.

#include "benchsim/simcore/command_line_loop.h"
#include "benchsim/simcore/event_output.h"
#include "benchsim/simcore/options.h"
#include "benchsim/simwindow/run_window.h"
#include "benchsim/simcore/simulator.h"
#include "benchsim/simcore/decode_command.h"
#include "relaylink/program_version.h"
#include "relaylink/shown_text.h"
#include "relaylink/stop_signal_trap.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <unistd.h>

int main(int argc, char** argv)
{
    std::string error;
    const auto options
        = benchsim::parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "benchsim: %s\n%s", relaylink::shownText(error).c_str(),
                     benchsim::kUsage);
        return 2;
    }
    if (options->help) {
        std::fputs(benchsim::kUsage, stdout);
        return 0;
    }
    if (options->version) {
        std::printf("%s\n", relaylink::versionLine("benchsim").c_str());
        return 0;
    }

    if (!options->decode.empty())
        return benchsim::decodeCommand(options->decode, options->vcd, std::cout, std::cerr);

    if (options->window && !benchsim::displayAvailable()) {
        std::fprintf(stderr,
                     "benchsim: --window needs a display, and DISPLAY is empty "
                     "(run it on a desktop, under xvfb-run, or with QT_QPA_PLATFORM=offscreen)\n");
        return 1;
    }

    try {
        // SIGINT, SIGTERM and SIGHUP end the loops below, which remove the
        // links; a reader of standard output that went away must not end the
        // lines (SIGPIPE).
        relaylink::StopSignalTrap signals;
        std::signal(SIGPIPE, SIG_IGN);
        benchsim::EventOutput output(STDOUT_FILENO, options->quiet, options->record);
        benchsim::Simulator simulator(*options);
        simulator.addListener([&output](const benchsim::SimEvent& e) { output(e); });
        for (int i = 1; i <= simulator.lineCount(); ++i)
            output.startLine("line " + std::to_string(i) + ' ' + simulator.line(i).slavePath());
        output.startLine("ready");
        if (options->window)
            return benchsim::runWindow(simulator, signals, STDIN_FILENO, &output, argc, argv);
        // Kept running in the background of a terminal, reading the terminal
        // would stop the process; with SIGTTIN ignored the read fails and only
        // the commands end.
        if (options->stay)
            std::signal(SIGTTIN, SIG_IGN);
        return benchsim::runCommandLine(simulator, signals, STDIN_FILENO, options->stay, &output);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchsim: %s\n", relaylink::shownText(e.what()).c_str());
        return 1;
    }
}
